/*
 * Builds the text of a failed operation; the reason is settled at construction, so text() only
 * joins stored parts.
 */
#include "path_error.h"

#include <utility>

#include "error_text.h"

PathError::PathError(std::string op, std::string path, int errnum)
    : op_(std::move(op)), path_(std::move(path)), errnum_(errnum), reason_(systemErrorText(errnum)) {}

PathError::PathError(std::string op, std::string path, std::string reason)
    : op_(std::move(op)), path_(std::move(path)), errnum_(0), reason_(std::move(reason)) {}

std::string PathError::text() const { return op_ + " " + path_ + ": " + reason_; }
