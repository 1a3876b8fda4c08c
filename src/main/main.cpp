// Process entry: with the program path alone the standalone GUI, otherwise
// the command-line branch on the engine runtime.
#include <cstdio>

#include "common/error.h"
#include "common/log.h"
#include "common/process_args.h"
#include "common/runtime.h"
#include "gui_win32/standalone_gui.h"
#include "main/run_main.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/free_memory.h"

int main(int argc, char** argv) {
    using namespace mirovex;
    platform::limit_retained_heap();
    std::vector<std::string> args = platform::process_arguments(argc, argv);
    set_process_arguments(args);
    if (args.size() == 1) {
        try {
            return run_standalone_gui();
        } catch (...) {
            std::string report = format_error_report(error_from_exception(std::current_exception()));
            std::fwrite(report.data(), 1, report.size(), stderr);
            return 1;
        }
    }

    platform::attach_parent_console_if_needed();
    log::install_from_environment();
    int code = 0;
    try {
        Runtime rt;
        try {
            block_on(rt, [&]() -> Task<> { co_await run_main(args); });
        } catch (...) {
            rt.shutdown();
            throw;
        }
        rt.shutdown();
    } catch (...) {
        std::fflush(stdout);
        std::string report = format_error_report(error_from_exception(std::current_exception()));
        std::fwrite(report.data(), 1, report.size(), stderr);
        code = 1;
    }
    std::fflush(stdout);
    return code;
}
