// An HTTP answer that refuses the upgrade: the status, an Error record (or any other body),
// and how the body's end is marked, so that clients can be tried against every form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/bufio.h"
#include "common/error.h"
#include "vtp/vtp.h"

namespace vtpd {

enum class BodyFraming {
  Length,   // Content-Length
  Chunked,  // Transfer-Encoding: chunked, the body split in two chunks
  Close,    // neither; the body ends where the connection closes
};

std::optional<BodyFraming> parseFraming(std::string_view name);
std::string_view framingName(BodyFraming f);

struct Refusal {
  int status = 503;
  vtp::Error error;
  std::optional<std::string> rawBody;  // replaces the Error record's JSON when set
  BodyFraming framing = BodyFraming::Length;

  std::string body() const;
};

// The standard reason phrase of an HTTP status ("Unauthorized"), or "Status" for others.
std::string_view reasonPhrase(int status);

// Writes the whole response. The caller closes the connection afterwards.
veltrune::Result writeRefusal(veltrune::Writer& w, const Refusal& r);

}  // namespace vtpd
