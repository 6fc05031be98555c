// One line from the agent: the envelope parse, its round trip through the
// writer, and the dispatch of a read request to the widgets. Beyond not
// crashing: only the program's own errors may come out, a parsed message must
// be writable, and what is written must read back as the same message.
#include <cstdlib>

#include "FuzzInput.hpp"
#include "common/JsonDocument.hpp"
#include "link/Envelope.hpp"
#include "link/PluginError.hpp"
#include "link/ProtocolError.hpp"
#include "widgets/Localization.hpp"
#include "widgets/Widget.hpp"

using namespace kestrov;

namespace {

void readRequest(const Envelope& request) {
  if (request.type != "read" || !request.payload) return;
  auto widget = request.payload->find("widget");
  if (widget == request.payload->end() || !widget->is_object()) return;
  static const LocaleStrings strings(
      {{"period.daily", "Daily"}, {"error.unknown_widget", "{id}?"}});
  try {
    nlohmann::json value = readWidget(*widget, strings);
    // The reply must be writable whatever the request held.
    Envelope reply{"r", "value", 0, request.id, nlohmann::json{{"value", value}}};
    (void)reply.serialized();
  } catch (const PluginError& e) {
    Envelope reply{"r", "error", 0, request.id,
                   nlohmann::json{{"code", e.code()}, {"message", e.message()}}};
    (void)reply.serialized();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line = fuzz::asText(data, size);
  Envelope parsed;
  try {
    parsed = Envelope::parse(line);
  } catch (const ProtocolError&) {
    return 0;
  } catch (const JsonSyntaxError&) {
    return 0;
  }
  // Everything read is valid UTF-8 and finite, so writing cannot fail.
  std::string written = parsed.serialized();
  if (written.empty() || written.back() != '\n' || written.find('\n') != written.size() - 1) {
    std::abort();
  }
  written.pop_back();
  Envelope again = Envelope::parse(written);
  if (again.id != parsed.id || again.type != parsed.type || again.ts != parsed.ts ||
      again.replyTo != parsed.replyTo || again.payload != parsed.payload) {
    std::abort();
  }
  readRequest(parsed);
  return 0;
}
