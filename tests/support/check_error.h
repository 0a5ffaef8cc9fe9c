// Checks of error values that show the message when they fail.
#pragma once

#include <gtest/gtest.h>

#include "common/errors/error.h"

#define EXPECT_NO_ERROR(expr)                  \
  do {                                         \
    const ::kestrane::Error error_ = (expr);   \
    EXPECT_FALSE(error_) << error_.Text();     \
  } while (0)

#define ASSERT_NO_ERROR(expr)                  \
  do {                                         \
    const ::kestrane::Error error_ = (expr);   \
    ASSERT_FALSE(error_) << error_.Text();     \
  } while (0)
