#pragma once
// The one failure type of the core: a stable kind name and a learner-readable message.

#include <stdexcept>
#include <string>

namespace vorn {

class Error : public std::runtime_error {
public:
    Error(std::string kind, const std::string& message)
        : std::runtime_error(message), kind_(std::move(kind)) {}

    const std::string& kind() const noexcept { return kind_; }
    std::string message() const { return what(); }
    // "{kind}: {message}", the form windows and the command line show.
    std::string display() const { return kind_ + ": " + what(); }

private:
    std::string kind_;
};

// A record that failed validation; the message names the record and the field.
class ValidationError : public Error {
public:
    explicit ValidationError(const std::string& message) : Error("ValidationError", message) {}
};

}  // namespace vorn
