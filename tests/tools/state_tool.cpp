// Test tool: creates, changes and reads the sealed record of a context through
// the program's own store code. Tests seed records only through this tool.
//
//   mirovex-state [--service] seed [--http URL] [--ws URL] [field=value | field=null]...
//   mirovex-state [--service] dump          print the record as JSON
//   mirovex-state [--service] seal-raw FILE seal FILE's bytes as the vault, unchecked
//   mirovex-state [--service] path          print the vault path
//
// --service selects the machine context (as "--agent" does for the program).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/error.h"
#include "common/json.h"
#include "common/process_args.h"
#include "identity/host_state.h"
#include "platform/environment.h"
#include "platform/sealing.h"

using namespace mirovex;

namespace {

HostPersistedState apply_fields(HostPersistedState s, const std::vector<std::string>& assignments) {
    Json j = Json::parse(write_state_json(s));
    for (const auto& a : assignments) {
        auto eq = a.find('=');
        if (eq == std::string::npos) throw Error("expected field=value: " + a);
        std::string key = a.substr(0, eq), value = a.substr(eq + 1);
        if (!j.contains(key)) throw Error("unknown field: " + key);
        if (value == "null")
            j[key] = nullptr;
        else if (j[key].is_number() || key == "pinIterations" || key == "failedPinAttempts" ||
                 key == "pinLockoutUntilEpoch")
            j[key] = std::stoull(value);
        else if (key == "authIsHostOnly")
            j[key] = value == "true";
        else
            j[key] = value;
    }
    return read_state_json(j.dump());
}

}  // namespace

int main(int argc, char** argv) {
    // Through the platform: on Windows the UTF-16 command line, so that
    // values such as Korean names arrive whole (argv holds the ANSI code page).
    std::vector<std::string> all = platform::process_arguments(argc, argv);
    if (all.empty()) all.emplace_back();
    std::vector<std::string> args(all.begin() + 1, all.end());
    std::vector<std::string> process{all[0]};
    if (!args.empty() && args[0] == "--service") {
        process.push_back("--agent");
        args.erase(args.begin());
    }
    set_process_arguments(process);
    try {
        if (args.empty()) throw Error("usage: mirovex-state [--service] seed|dump|seal-raw|path ...");
        std::string cmd = args[0];
        std::filesystem::path vault = state_folder() / "vault.dpapi";
        if (cmd == "path") {
            std::cout << vault.string() << "\n";
        } else if (cmd == "dump") {
            std::cout << write_state_json(read_host_state_file(vault)) << "\n";
        } else if (cmd == "seed") {
            HostStateStore store = load_host_state();
            HostPersistedState s = store.snapshot();
            std::vector<std::string> fields;
            for (size_t i = 1; i < args.size(); ++i) {
                if (args[i] == "--http" && i + 1 < args.size()) s.serverHttpBase = args[++i];
                else if (args[i] == "--ws" && i + 1 < args.size()) s.serverWsUrl = args[++i];
                else fields.push_back(args[i]);
            }
            replace_host_state(store, apply_fields(s, fields));
            std::cout << write_state_json(store.snapshot()) << "\n";
        } else if (cmd == "seal-raw" && args.size() == 2) {
            std::ifstream in(args[1], std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::filesystem::create_directories(vault.parent_path());
            auto sealed = platform::seal(data, kSealEntropy,
                                         is_service_context() ? platform::SealScope::Machine : platform::SealScope::User);
            std::ofstream out(vault, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
        } else {
            throw Error("unknown command: " + cmd);
        }
    } catch (const std::exception& e) {
        std::cerr << "mirovex-state: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
