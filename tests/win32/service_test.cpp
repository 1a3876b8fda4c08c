// The service under Wine's real service manager. This executable installs
// itself through the program's own service code, the manager starts it with
// "--service", its supervisor starts it again with "--agent" in the console
// session, and the test stops and removes the service. The agent writes its
// process id and the session it was given to a file the test reads.
#include <windows.h>
#include <wtsapi32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/error.h"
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

TEST(Service, InstalledStartedSupervisesItsAgentStoppedAndUninstalled) {
    remove_leftover();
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
    try {
        mirovex::uninstall_service();
        ADD_FAILURE() << "a second uninstall succeeded";
    } catch (const mirovex::Error& e) {
        EXPECT_EQ(e.message(), "Service not found");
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
