// The errors of the patch engine: four base errors and messages that wrap a cause. A wrapped
// error prints as its message, ": " and the cause's text, so every failure reads from the
// operation down to the base, for example
// "error in remove for path: '/a/x': Unable to remove nonexistent key: x: missing value".
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/format/format.h"

namespace kestrane::jsonpatch {

// "test failed": a "test" operation found another value.
const Error& ErrTestFailed();
// "missing value": a path, member, element or operation member is not there.
const Error& ErrMissing();
// "invalid state detected": a key expression that does not have the {'NAME':'VALUE'} form.
const Error& ErrInvalidState();
// "invalid index referenced": an array index outside what the operation accepts.
const Error& ErrInvalidIndex();

// An error that reads "<message>: <cause>".
Error Wrap(Error cause, std::string message);

template <class... Args>
Error Wrapf(Error cause, std::string_view format, const Args&... args) {
  return Wrap(std::move(cause), Sprintf(format, args...));
}

// True when `error` is `base` or wraps it at any depth.
bool Is(const Error& error, const Error& base);

}  // namespace kestrane::jsonpatch
