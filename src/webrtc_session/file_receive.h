// Files sent by a verified viewer on the control channel: "file_start",
// "file_chunk" (Base64) and "file_end". Each transfer is written to a
// temporary file in the download folder and moved to a free name at its end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/named_mutex.h"

namespace mirovex::webrtc_session {

// %USERPROFILE%\Downloads\Mirovex; %PUBLIC% takes the place of the profile
// when the profile is unset, not valid Unicode or a "systemprofile" folder,
// and C:\Users\Public when PUBLIC is unusable too. Not created here.
std::filesystem::path downloads_folder();

struct FileOutcome {
    std::string file_name;
    std::optional<std::string> saved_path;  // exactly one of saved_path and error is set
    std::optional<std::string> error;
};

struct IncomingFile {
    std::string name;  // sanitised
    std::filesystem::path temp_path;
    std::ofstream file;
    uint64_t written = 0;
    uint64_t total = 0;
};

// The transfers of one session (at most 4), kept behind the lock "file_rx".
// Releasing it closes every unfinished transfer and deletes its temporary
// file.
class FileReceiver {
public:
    explicit FileReceiver(std::filesystem::path folder) : folder_(std::move(folder)) {}
    FileReceiver(FileReceiver&& other) noexcept;
    FileReceiver& operator=(FileReceiver&&) = delete;
    ~FileReceiver();

    const std::filesystem::path& folder() const { return folder_; }
    size_t open_transfers() const { return transfers_.size(); }

private:
    friend std::optional<std::string> begin_file_receive(FileReceiver&, std::string_view, std::string_view,
                                                         uint64_t);
    friend void write_file_chunk(FileReceiver&, std::string_view, std::span<const uint8_t>);
    friend FileOutcome finish_file_receive(FileReceiver&, std::string_view);

    std::filesystem::path folder_;
    std::map<std::string, IncomingFile, std::less<>> transfers_;
};

// The name a file is saved under: the part after the last "/" or "\", control
// and direction characters dropped, "\"*:<>?|" replaced by "_", each ".." by
// "_", leading dots removed, at most 180 characters, trailing dots and blanks
// removed, shortened (keeping a short extension) so that its temporary name
// fits the file system's limit, "_" before a Windows device name ("CON",
// "nul.txt", "COM1"), "DroppedFile" if empty.
std::string sanitize_file_name(std::string_view name);

// Starts (or restarts, for a known id) a transfer of `total_bytes` (1 byte to
// 4 GiB). None on success, else the refusal text for the viewer.
std::optional<std::string> begin_file_receive(FileReceiver& rx, std::string_view transfer_id,
                                              std::string_view file_name, uint64_t total_bytes);
// Appends bytes to a transfer. Ignored for an unknown id or no bytes; bytes
// past the declared size, or a failed write, drop the transfer and its file.
void write_file_chunk(FileReceiver& rx, std::string_view transfer_id, std::span<const uint8_t> bytes);
// Ends a transfer: a complete file is moved to the first free name (an
// existing file is never replaced); anything else is deleted.
FileOutcome finish_file_receive(FileReceiver& rx, std::string_view transfer_id);

// Handles one verified control message of type "file_start", "file_chunk" or
// "file_end" with the "file_rx" lock held for the call: the "file_result"
// reply to send, if any (none for chunks, accepted starts and other types).
// Throws PoisonedLock when the lock is poisoned. The call does file I/O
// (at most one chunk of 196,608 bytes, or a rename), so callers on the event
// loop may run it on the blocking pool.
std::optional<Json> handle_file_message(NamedMutex<FileReceiver>& file_rx, std::string_view type,
                                        const Json& message);

}  // namespace mirovex::webrtc_session
