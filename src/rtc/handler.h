// Event handlers of the transport's objects. A handler returns a task; the
// transport runs the handlers of one event source one at a time, in event
// order, on the executor the peer connection was made with, and never waits
// for them on its own threads. A handler may also be a plain function.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "common/runtime.h"

namespace mirovex::rtc {

template <typename... Args>
using Handler = std::function<Task<>(Args...)>;

template <typename... Args, typename F>
Handler<Args...> to_handler(F&& f) {
    using Fn = std::decay_t<F>;
    if constexpr (std::is_same_v<std::invoke_result_t<Fn&, Args...>, Task<>>) {
        return Handler<Args...>(std::forward<F>(f));
    } else {
        return [fn = Fn(std::forward<F>(f))](Args... args) -> Task<> {
            fn(std::move(args)...);
            co_return;
        };
    }
}

}  // namespace mirovex::rtc
