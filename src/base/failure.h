#pragma once
// Named error kinds. Every fatal failure is raised as a Failure and reported
// once, at the top of main, as "uncaught exception: <Kind>". Nothing in
// between catches it.

#include <exception>
#include <string>

enum class ErrorKind { Io, Fail, Empty, SysErr };

// "Io", "Fail", "Empty", "SysErr".
const char* kindName(ErrorKind kind);

class Failure : public std::exception {
public:
    Failure(ErrorKind kind, std::string message, std::string where = {});

    ErrorKind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const std::string& where() const noexcept { return where_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    ErrorKind kind_;
    std::string message_;
    std::string where_;
};

[[noreturn]] void raise(ErrorKind kind, std::string message, std::string where = {});

// Lower-case POSIX name of an errno value without its leading E
// ("addrinuse", "pipe", "connreset"); "<UNKNOWN>" when the value has none.
const char* errnoName(int errnum);
