// Errors as values. An Error carries one message; a wrapped error keeps the
// error it wraps as its cause, so callers can still inspect it while the
// message reads "context: cause". No exception crosses a layer boundary.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace dorv {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix: <cause's message>", with the cause attached.
  static Error wrap(const std::string& prefix, Error cause) {
    Error e(prefix + ": " + cause.message());
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // An error that ends the process with `status` and prints nothing: the
  // command has already done what there was to say (a signal it passed on).
  static Error silentExit(int status) {
    Error e("");
    e.exitStatus_ = status;
    return e;
  }
  // The exit status a silent error asks for, or 0 for an ordinary error.
  int silentExitStatus() const { return exitStatus_; }

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr when this error wraps nothing.
  const Error* cause() const { return cause_.get(); }

  // A tag a caller can test for without parsing the message.
  const std::string& kind() const { return kind_; }
  Error withKind(std::string kind) && {
    kind_ = std::move(kind);
    return std::move(*this);
  }

 private:
  std::string message_;
  std::string kind_;
  int exitStatus_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace dorv
