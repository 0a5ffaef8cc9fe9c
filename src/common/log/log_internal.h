// Links between the parts of the logger library; not for other modules.
#pragma once

namespace kestrane::log {

// Makes the next Get() look the process logger up again: the process name has changed.
void ForgetProcessLogger();

// Makes the next HostName() ask the operating system again. Tests only, through ResetForTest.
void ForgetHostName();

}  // namespace kestrane::log
