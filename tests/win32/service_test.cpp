// The service under Wine's real service manager. This executable installs
// itself through the program's own service code, the manager starts it with
// "--service", its supervisor starts it again with "--agent" in the console
// session, and the test stops and removes the service. The agent writes its
// process id and the session it was given to a file the test reads.
//
// This Wine keeps no owner of a file's own: it derives owners and lists from
// the Unix owner and mode, so no path ever belongs to the administrators.
// The install check reads owners and lists through GetNamedSecurityInfoW,
// which the test answers for this executable's path and the folders above it
// with the descriptors that Windows gives a program folder, the roots of the
// system's volume and of a data volume, and the folders a user may change.
// The root of the chain, "Z:\", is a volume's root to Wine as to Windows.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "import_hook.h"
#include "platform/win32/win32_util.h"
#include "service/service.h"

namespace {

const wchar_t* const kAgentFile = L"C:\\mirovex-service-test-agent.txt";
const wchar_t* const kServiceNameW = L"BrenlowMirovexHost";

// Agent role: report and wait to be ended.
int run_agent(int argc, char** argv) {
    std::string session = "?";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--session") == 0) session = argv[i + 1];
    std::string line = std::to_string(GetCurrentProcessId()) + " " + session + "\n";
    std::wstring tmp = std::wstring(kAgentFile) + L".tmp";
    HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 2;
    DWORD written = 0;
    WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(f);
    MoveFileExW(tmp.c_str(), kAgentFile, MOVEFILE_REPLACE_EXISTING);
    Sleep(INFINITE);
    return 0;
}

struct ScHandle {
    SC_HANDLE h;
    explicit ScHandle(SC_HANDLE v) : h(v) {}
    ~ScHandle() {
        if (h) CloseServiceHandle(h);
    }
};

template <class Pred>
bool wait_until(Pred pred, DWORD ms) {
    DWORD start = GetTickCount();
    while (!pred()) {
        if (GetTickCount() - start > ms) return false;
        Sleep(50);
    }
    return true;
}

SERVICE_STATUS query(SC_HANDLE service) {
    SERVICE_STATUS status{};
    QueryServiceStatus(service, &status);
    return status;
}

// Stops and deletes a registration left behind by an earlier failed run.
void remove_leftover() {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ScHandle service(OpenServiceW(manager.h, kServiceNameW, SERVICE_ALL_ACCESS));
    if (service.h) {
        SERVICE_STATUS status{};
        ControlService(service.h, SERVICE_CONTROL_STOP, &status);
        wait_until([&] { return query(service.h).dwCurrentState == SERVICE_STOPPED; }, 10000);
        DeleteService(service.h);
    }
    DeleteFileW(kAgentFile);
}

std::string own_path() {
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    return mirovex::platform::win32::to_utf8(std::wstring_view(exe, n), false).value_or("");
}

std::string utf8(const std::wstring& w) { return mirovex::platform::win32::to_utf8(w, false).value_or(""); }

// Descriptors by path, in SDDL, that the install check reads instead of
// Wine's; paths not listed get Wine's own.
std::map<std::wstring, std::wstring> descriptors;

using GetNamedSecurityInfoFn = DWORD(WINAPI*)(LPCWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*,
                                              PACL*, PSECURITY_DESCRIPTOR*);
GetNamedSecurityInfoFn wine_get_named_security_info = nullptr;

DWORD WINAPI listed_security_info(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner,
                                  PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
    auto it = descriptors.find(name);
    if (it == descriptors.end())
        return wine_get_named_security_info(name, type, info, owner, group, dacl, sacl, descriptor);
    // The caller frees the descriptor with LocalFree, as Windows' own.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(it->second.c_str(), SDDL_REVISION_1, descriptor,
                                                              nullptr))
        return GetLastError();
    BOOL present = FALSE, defaulted = FALSE;
    if (owner) GetSecurityDescriptorOwner(*descriptor, owner, &defaulted);
    if (dacl && (!GetSecurityDescriptorDacl(*descriptor, &present, dacl, &defaulted) || !present)) *dacl = nullptr;
    if (group) *group = nullptr;
    if (sacl) *sacl = nullptr;
    return ERROR_SUCCESS;
}

// This executable's path, then each folder above it up to the root ("Z:\").
std::vector<std::wstring> own_chain() {
    std::wstring path = mirovex::platform::win32::to_wide(own_path()).value_or(L"");
    std::vector<std::wstring> chain{path};
    for (size_t sep; (sep = path.find_last_of(L'\\')) != std::wstring::npos && path.size() > 3;) {
        path = path.substr(0, sep == 2 ? 3 : sep);
        chain.push_back(path);
    }
    return chain;
}

// The Wine user, as an ordinary account that may own files.
std::wstring own_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD size = 0;
    wchar_t* text = nullptr;
    std::wstring sid;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

std::string account_name(const std::wstring& sid_text) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(sid_text.c_str(), &sid)) return "";
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    std::string full;
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use))
        full = utf8(std::wstring(domain) + L"\\" + name);
    LocalFree(sid);
    return full;
}

const std::wstring kInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// Windows' own root of the system's volume: users may add folders there, not
// move others'.
const std::wstring kVolumeRoot = L"O:" + kInstaller +
                                 L"D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
                                 L"(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)";
const std::wstring kProgramFiles = L"O:" + kInstaller + L"D:PAI(A;;FA;;;" + kInstaller + L")(A;CIIO;GA;;;" +
                                   kInstaller +
                                   L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
                                   L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)";
// What an installer running as an administrator makes inside Program Files.
const std::wstring kInstalledFolder =
    L"O:BAD:AI(A;ID;FA;;;" + kInstaller + L")(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)";
const std::wstring kInstalledFile = L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";
// The list Windows gives the root of a data volume it formats: the
// authenticated users may modify the root itself (DELETE included, which
// means nothing on a root) and, through the inherit-only entry, everything
// made in it.
const std::wstring kDataVolumeRoot =
    L"D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;;0x1301bf;;;AU)(A;OICIIO;SDGXGWGR;;;AU)(A;OICI;0x1200a9;;;BU)";
// A folder an administrator made on that root, and one whose inheritance was
// broken so that only the administrators and the system may change it.
const std::wstring kDataFolder =
    L"O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)"
    L"(A;OICIID;0x1200a9;;;BU)";
const std::wstring kProtectedFolder = L"O:BAD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)";
const std::wstring kInsideProtected = L"O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)";

// The chain's descriptors: the program file, its folder, the folder above
// that, the folders further up, and the root.
void use_descriptors(const std::wstring& file, const std::wstring& folder, const std::wstring& parent,
                     const std::wstring& further = kProgramFiles, const std::wstring& root = kVolumeRoot) {
    std::vector<std::wstring> chain = own_chain();
    descriptors.clear();
    for (size_t i = 0; i < chain.size(); ++i)
        descriptors[chain[i]] = i == 0 ? file : i == 1 ? folder : i == 2 ? parent : i + 1 < chain.size() ? further : root;
}

void hook_descriptors() {
    if (!wine_get_named_security_info)
        wine_get_named_security_info = reinterpret_cast<GetNamedSecurityInfoFn>(mirovex::platform::test::hook_import(
            "advapi32.dll", "GetNamedSecurityInfoW", reinterpret_cast<void*>(listed_security_info)));
    ASSERT_TRUE(wine_get_named_security_info) << "the executable does not import GetNamedSecurityInfoW";
}

std::string install_error() {
    try {
        mirovex::install_service();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(Service, InstallRefusedWhereOthersMayChangeOrMoveTheProgram) {
    remove_leftover();
    hook_descriptors();
    const std::vector<std::wstring> chain = own_chain();
    ASSERT_GE(chain.size(), 5u);
    const std::string exe = utf8(chain[0]), folder = utf8(chain[1]), parent = utf8(chain[2]);
    const std::wstring user = own_sid();
    const std::string user_name = account_name(user);
    ASSERT_FALSE(user_name.empty());
    const std::string system = ", and the service would run the program as SYSTEM. ";
    const std::string move =
        "Move the program into a folder only administrators can change, such as Program Files, and install it from "
        "there.";
    const std::string copy =
        "A file that is moved keeps its owner, even inside Program Files: copy the program into a folder only "
        "administrators can change, such as Program Files, instead of moving it, and install the copy.";
    const std::string from = "Refusing to install the service from \"" + folder + "\": ";
    const std::string program = "the program file \"" + exe + "\"";
    auto refusal = [&](const std::string& what, const std::string& who) {
        return from + what + " can be changed by " + who + system + move;
    };
    // The program file's owner is the cause: it belongs to `whom`.
    auto owned = [&](const std::string& whom) { return from + program + " belongs to " + whom + system + copy; };
    // A folder the user made on the root: its own, and users may modify it.
    const std::wstring user_folder =
        L"O:" + user + L"D:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1301bf;;;AU)";

    // Wine's own reading: the file is its Unix owner's, the Wine user's.
    descriptors.clear();
    EXPECT_EQ(install_error(), owned(user_name + ", who can change it"));

    struct Case {
        const char* what;
        std::wstring file, folder, parent, further;
        std::string refusal;
        std::wstring root = kVolumeRoot;
    };
    const Case cases[] = {
        {"a downloaded program moved into Program Files stays its user's", L"O:" + user + kInstalledFile.substr(4),
         kInstalledFolder, kProgramFiles, kProgramFiles, owned(user_name + ", who can change it")},
        {"a program of the user's that users may write to", L"O:" + user + L"D:P(A;;FA;;;SY)(A;;0x1301bf;;;BU)",
         kInstalledFolder, kProgramFiles, kProgramFiles,
         owned(user_name + ", who can change it, as can BUILTIN\\Users")},
        {"users may write to the program", L"O:BAD:P(A;;FA;;;SY)(A;;0x1301bf;;;BU)", kInstalledFolder,
         kProgramFiles, kProgramFiles, refusal(program, "BUILTIN\\Users")},
        {"a folder of the user's", kInstalledFile, user_folder, kProgramFiles, kProgramFiles,
         refusal("this folder", user_name + ", NT AUTHORITY\\Authenticated Users")},
        {"a protected folder inside one the user made", kInstalledFile, kInstalledFolder, user_folder, kProgramFiles,
         refusal("the folder \"" + parent + "\" above it", user_name + ", NT AUTHORITY\\Authenticated Users")},
        {"a protected folder inside one whose entries users may delete", kInstalledFile, kInstalledFolder,
         L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200e9;;;BU)", kProgramFiles,
         refusal("the folder \"" + parent + "\" above it", "BUILTIN\\Users")},
        {"a protected folder further down from one Everyone may delete", kInstalledFile, kInstalledFolder,
         kProgramFiles, L"O:SYD:P(A;;FA;;;SY)(A;;0x1301ff;;;WD)",
         refusal("the folder \"" + utf8(chain[3]) + "\" above it", "Everyone")},
        // On a data volume the users may modify the root, and what is made
        // in it unless its inheritance is broken; only the root's own DELETE
        // goes unheeded.
        {"a folder made on a data volume", kInstalledFile, kDataFolder, kDataFolder, kDataFolder,
         refusal("this folder", "NT AUTHORITY\\Authenticated Users"), kDataVolumeRoot},
        {"a protected folder inside one made on a data volume", kInstalledFile, kProtectedFolder, kDataFolder,
         kDataFolder, refusal("the folder \"" + parent + "\" above it", "NT AUTHORITY\\Authenticated Users"),
         kDataVolumeRoot},
        {"a protected folder inside one with a data volume root's list", kInstalledFile, kProtectedFolder,
         kDataVolumeRoot, kProtectedFolder,
         refusal("the folder \"" + parent + "\" above it", "NT AUTHORITY\\Authenticated Users"), kDataVolumeRoot},
    };
    for (const Case& c : cases) {
        use_descriptors(c.file, c.folder, c.parent, c.further, c.root);
        EXPECT_EQ(install_error(), c.refusal) << c.what;
    }

    // Nothing was registered.
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ScHandle service(OpenServiceW(manager.h, kServiceNameW, SERVICE_ALL_ACCESS));
    EXPECT_FALSE(service.h);
}

TEST(Service, InstallAcceptedFromAProtectedFolderOnADataVolume) {
    remove_leftover();
    hook_descriptors();
    use_descriptors(kInstalledFile, kInsideProtected, kInsideProtected, kProtectedFolder, kDataVolumeRoot);
    ASSERT_EQ(install_error(), "");
    EXPECT_NO_THROW(mirovex::uninstall_service());
}

TEST(Service, InstalledStartedSupervisesItsAgentStoppedAndUninstalled) {
    remove_leftover();
    // From a folder an installer made in Program Files, on Windows' own root.
    hook_descriptors();
    use_descriptors(kInstalledFile, kInstalledFolder, kProgramFiles);
    ASSERT_NO_THROW(mirovex::install_service());
    try {
        mirovex::install_service();
        ADD_FAILURE() << "a second install succeeded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("(0x00000431)"), std::string::npos) << e.what();
    }

    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ScHandle service(OpenServiceW(manager.h, kServiceNameW, SERVICE_ALL_ACCESS));
    ASSERT_TRUE(service.h);

    // The registration values.
    DWORD needed = 0;
    QueryServiceConfigW(service.h, nullptr, 0, &needed);
    std::string buffer(needed, '\0');
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfigW(service.h, config, needed, &needed));
    EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    auto utf8 = [](const wchar_t* w) {
        return w ? mirovex::platform::win32::to_utf8(w, false).value_or("") : std::string();
    };
    EXPECT_EQ(utf8(config->lpBinaryPathName), "\"" + own_path() + "\" --service");
    EXPECT_EQ(utf8(config->lpDisplayName), "Brenlow Mirovex Zero-Trust Host Service");
    EXPECT_EQ(utf8(config->lpServiceStartName), "LocalSystem");
    EXPECT_EQ(utf8(config->lpLoadOrderGroup), "");

    // Started by the manager, it reports RUNNING and starts its agent.
    ASSERT_TRUE(StartServiceW(service.h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(wait_until([&] { return query(service.h).dwCurrentState == SERVICE_RUNNING; }, 30000));
    EXPECT_EQ(query(service.h).dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

    DWORD pid = 0;
    std::string session;
    ASSERT_TRUE(wait_until(
        [&] {
            std::ifstream in(kAgentFile);
            return static_cast<bool>(in >> pid >> session);
        },
        30000))
        << "no agent started";
    EXPECT_EQ(session, std::to_string(WTSGetActiveConsoleSessionId()));
    HANDLE agent = OpenProcess(SYNCHRONIZE, FALSE, pid);
    ASSERT_TRUE(agent) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(agent, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // A stop ends the agent and reports STOPPED with exit code 0.
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(wait_until([&] { return query(service.h).dwCurrentState == SERVICE_STOPPED; }, 30000));
    EXPECT_EQ(query(service.h).dwWin32ExitCode, 0u);
    EXPECT_EQ(WaitForSingleObject(agent, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(agent);
    CloseServiceHandle(service.h);
    service.h = nullptr;

    ASSERT_NO_THROW(mirovex::uninstall_service());
    // The manager removes a deleted service once its stopped process has let
    // go of it; until then it is only marked for delete.
    EXPECT_TRUE(wait_until(
        [&] {
            ScHandle gone(OpenServiceW(manager.h, kServiceNameW, SERVICE_QUERY_STATUS));
            return !gone.h && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
        },
        30000))
        << "the service is still registered";
    try {
        mirovex::uninstall_service();
        ADD_FAILURE() << "a second uninstall succeeded";
    } catch (const mirovex::Error& e) {
        EXPECT_EQ(e.message(), "Service not found");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    DeleteFileW(kAgentFile);
}

TEST(Service, DispatcherOutsideTheServiceManagerFails) {
    try {
        mirovex::run_service_dispatcher();
        ADD_FAILURE() << "the dispatcher ran outside the service manager";
    } catch (const mirovex::Error& e) {
        EXPECT_EQ(e.message(), "Windows Service dispatcher failed: IO error in winapi call");
    }
}

}  // namespace

// The same executable is the test, the service ("--service") and its agent
// ("--agent"), as the program is.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--agent") == 0) return run_agent(argc, argv);
        if (std::strcmp(argv[i], "--service") == 0) {
            try {
                mirovex::run_service_dispatcher();
                return 0;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Error: %s\n", e.what());
                return 1;
            }
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
