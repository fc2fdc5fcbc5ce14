#pragma once

// Death-test helper for fatal assertions: runs `statement` in the death-test
// child, prints the FatalAssertion's text and exits with 101, so the parent
// can check the exact text (as a substring, free of regex escaping).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/fatal.hpp"

#define EXPECT_FATAL(statement, expected_text)                                \
    EXPECT_EXIT(                                                              \
        {                                                                     \
            try {                                                             \
                statement;                                                    \
            } catch (const ::tarvek::FatalAssertion& fatal_assertion) {       \
                std::fprintf(stderr, "%s\n", fatal_assertion.text().c_str()); \
                std::fflush(stderr);                                          \
                std::_Exit(101);                                              \
            }                                                                 \
            std::_Exit(0);                                                    \
        },                                                                    \
        ::testing::ExitedWithCode(101), ::testing::HasSubstr(expected_text))
