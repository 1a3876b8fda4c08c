// Stand-in clipboard: one cell that tests read and set from outside the
// process.
//
//   MIROVEX_STANDIN_CLIPBOARD   path of the cell file; unset or empty: the
//                               cell lives in process memory
//
// The file holds what the clipboard's Unicode text memory would hold: UTF-16
// code units in little-endian order, normally followed by one zero unit
// (written so by this program). A missing file is a clipboard without Unicode
// text (empty, or holding only another format such as an image). The program
// replaces the file atomically; tests should too (write a temporary file,
// then rename it). From Python:
//
//   text = data.decode("utf-16-le", "surrogatepass").split("\0", 1)[0]
//   data = text.encode("utf-16-le", "surrogatepass") + b"\0\0"
#include "platform/clipboard.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "platform/environment.h"

namespace mirovex::platform {
namespace {

std::mutex g_mutex;
std::optional<std::u16string> g_memory_cell;  // the memory, zero unit included

std::optional<std::string> cell_path() {
    auto path = env_var("MIROVEX_STANDIN_CLIPBOARD");
    if (!path || path->empty()) return std::nullopt;
    return path;
}

std::optional<std::u16string> load_cell() {
    auto path = cell_path();
    if (!path) return g_memory_cell;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                         static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    return units;
}

void store_cell(const std::u16string& memory) {
    auto path = cell_path();
    if (!path) {
        g_memory_cell = memory;
        return;
    }
    std::string bytes;
    bytes.reserve(memory.size() * 2);
    for (char16_t u : memory) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    const std::string temp = *path + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            out.close();
            std::remove(temp.c_str());
            return;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, *path, ec);
    if (ec) std::filesystem::remove(temp, ec);
}

}  // namespace

std::optional<std::u16string> read_clipboard_units(size_t max_units) {
    std::lock_guard lock(g_mutex);
    auto memory = load_cell();
    if (!memory) return std::nullopt;
    const size_t scan = std::min(memory->size(), max_units + 1);
    const auto end = memory->begin() + static_cast<std::ptrdiff_t>(scan);
    const auto zero = std::find(memory->begin(), end, u'\0');
    if (zero == end) return std::nullopt;
    return std::u16string(memory->begin(), zero);
}

void write_clipboard_units(std::u16string_view units) {
    std::lock_guard lock(g_mutex);
    std::u16string memory(units);
    memory.push_back(u'\0');
    store_cell(memory);
}

}  // namespace mirovex::platform
