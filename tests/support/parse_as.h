#pragma once
// A server message parsed as the record type a test expects: a failed
// expectation (naming the text) when it parses as another kind.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "protocol/message_reader.h"

template <typename T>
T parseAs(const std::string& text) {
    const wire::Message m = wire::parseMessage(text);
    EXPECT_TRUE(std::holds_alternative<T>(m)) << text;
    return std::get<T>(m);
}
