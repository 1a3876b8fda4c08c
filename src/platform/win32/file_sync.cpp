#include "platform/file_sync.h"

#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/win32/win32_util.h"

namespace mirovex::platform {
namespace {

struct HandleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};

}  // namespace

void write_new_file_flushed(const std::filesystem::path& path, std::span<const uint8_t> data) {
    HANDLE raw = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) throw win32::os_error(GetLastError());
    DWORD err = ERROR_SUCCESS;
    {
        std::unique_ptr<void, HandleCloser> file(raw);
        for (size_t done = 0; done < data.size() && err == ERROR_SUCCESS;) {
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
            DWORD written = 0;
            if (!WriteFile(raw, data.data() + done, chunk, &written, nullptr))
                err = GetLastError();
            done += written;
        }
        if (err == ERROR_SUCCESS && !FlushFileBuffers(raw)) err = GetLastError();
    }
    if (err != ERROR_SUCCESS) {
        DeleteFileW(path.c_str());
        throw win32::os_error(err);
    }
}

void flush_folder(const std::filesystem::path&) {}

}  // namespace mirovex::platform
