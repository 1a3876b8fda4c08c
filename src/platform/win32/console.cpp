// A GUI-subsystem process started from a console has no standard output.
// Attaching to the parent's console gives it one; the C runtime's streams
// were set up before that, so those without a handle are reopened on it.
#include "platform/console.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace mirovex::platform {
namespace {

bool has_handle(FILE* stream) {
    int fd = _fileno(stream);
    if (fd < 0) return false;
    intptr_t h = _get_osfhandle(fd);
    return h != -1 && h != -2 && h != 0;
}

}  // namespace

// The program's texts end in "\n" and go out unchanged: binary mode, so the C
// runtime does not turn each line break into "\r\n".
void binary_streams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void attach_parent_console_if_needed() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE) return binary_streams();
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (!has_handle(stdout)) std::freopen("CONOUT$", "w", stdout);
    if (!has_handle(stderr)) std::freopen("CONOUT$", "w", stderr);
    binary_streams();
}

}  // namespace mirovex::platform
