// Error values. Failures travel as values beside results (std::expected); nothing is thrown
// across module boundaries. The text is created where the failure is found and travels
// unchanged; the kind lets callers tell apart the few failures they treat differently.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace veltrune {

enum class ErrorKind {
  Other,
  Eof,            // the stream ended cleanly before the first byte of a read
  UnexpectedEof,  // the stream ended in the middle of a read
  Closed,         // the stream or device was closed locally
  Timeout,        // a deadline passed
  Certificate,    // the peer's certificate failed verification
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }

 private:
  std::string text_;
  ErrorKind kind_;
};

// Result of an operation that returns nothing but may fail.
using Result = std::expected<void, Error>;
template <class T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

// The standard texts of the stream errors, so every layer reports them alike.
inline Error eofError() { return Error("EOF", ErrorKind::Eof); }
inline Error unexpectedEofError() { return Error("unexpected EOF", ErrorKind::UnexpectedEof); }
inline Error closedError() { return Error("use of closed connection", ErrorKind::Closed); }

// "%v" of an error value: its text, or "<nil>" when there is none.
inline std::string errText(const Result& r) { return r ? std::string("<nil>") : r.error().text(); }

}  // namespace veltrune
