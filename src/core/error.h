// Errors that reach the user: the message is the text the user reads.
#pragma once

#include <stdexcept>
#include <string>

namespace core {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace core
