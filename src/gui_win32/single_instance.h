// One standalone GUI per session.
#pragma once

#include <memory>

#include "platform/desktop_session.h"

namespace mirovex {

// Takes the session's mutex and returns it. When another standalone GUI
// holds it, asks that instance's main window to come to the front (if it
// has one yet) and returns none.
std::unique_ptr<platform::InstanceMutex> take_single_instance();

}  // namespace mirovex
