/*
 * Drives the provider side of the agent link: run reads the socket path from the environment,
 * connects, then runs handshake and serve, in that order, on the same connection. handshake sends
 * provider_hello with the protocol version, provider id and catalog, and throws ProtocolError
 * unless provider_ready comes back. serve then loops, passing each request to answer, which routes
 * "read" and "invoke" to the stored handlers and sends their result as a reply tied to the
 * request. A failure inside a request becomes an error reply and the loop goes on; only a failed
 * receive ends it.
 */
#include "link/Plugin.hpp"

#include "link/Connection.hpp"
#include "common/Log.hpp"
#include "link/PluginError.hpp"
#include "link/ProtocolError.hpp"

namespace kestrov {
namespace {

constexpr int kProtocolVersion = 1;

// Returns "?" when the payload is absent, lacks the member, or holds a non-string there, so an
// error text can always be built; a numeric "code" gives "?".
std::string stringMember(const std::optional<nlohmann::json>& payload, const char* name) {
  if (!payload) return "?";
  auto it = payload->find(name);
  if (it == payload->end() || !it->is_string()) return "?";
  return it->get<std::string>();
}

// Each reply gets a fresh id and timestamp and carries the request's id in the field the hello
// leaves as nullopt, pairing answer with request.
Envelope reply(const Envelope& request, std::string type, nlohmann::json payload) {
  return Envelope{freshMessageId(), std::move(type), currentTimestamp(), request.id,
                  std::move(payload)};
}

}  // namespace

Plugin::Plugin(std::string providerId, nlohmann::json catalog, ReadHandler read,
               InvokeHandler invoke)
    : providerId_(std::move(providerId)),
      catalog_(std::move(catalog)),
      read_(std::move(read)),
      invoke_(std::move(invoke)) {}

void Plugin::run(const Environment& environment) {
  std::optional<std::string> socketPath = environment.variable("KESTROV_SOCKET");
  if (!socketPath) {
    throw ProtocolError(
        "KESTROV_SOCKET is not set \xE2\x80\x94 this program is meant to be launched by the "
        "Kestrov agent, not run directly. See docs/PROTOCOL.md.");
  }
  Connection connection(*socketPath);
  handshake(connection);
  serve(connection);
}

void Plugin::handshake(Connection& connection) {
  nlohmann::json payload = {
      {"protocolVersion", kProtocolVersion},
      {"providerId", providerId_},
      {"catalog", catalog_},
  };
  connection.send(Envelope{freshMessageId(), "provider_hello", currentTimestamp(), std::nullopt,
                           std::move(payload)});

  Envelope answer = connection.receive();
  if (answer.type == "error") {
    throw ProtocolError("agent rejected provider_hello: " + stringMember(answer.payload, "code") +
                        " \xE2\x80\x94 " + stringMember(answer.payload, "message"));
  }
  if (answer.type != "provider_ready") {
    throw ProtocolError("expected provider_ready, got '" + answer.type + "'");
  }
}

std::pair<std::string, nlohmann::json> Plugin::answer(const Envelope& request) {
  if (request.type == "read") {
    const nlohmann::json* widget = nullptr;
    if (request.payload) {
      auto it = request.payload->find("widget");
      if (it != request.payload->end() && it->is_object()) widget = &*it;
    }
    if (widget == nullptr) throw PluginError("internal", "read request without a 'widget'");
    // The read handler's value is wrapped under "value", while an invoke result is sent unwrapped.
    return {"value", nlohmann::json{{"value", read_(*widget)}}};
  }
  if (request.type == "invoke") {
    const nlohmann::json* widget = nullptr;
    const nlohmann::json* action = nullptr;
    // Missing or non-object args fall back to an empty object; only widget and action are
    // required.
    nlohmann::json args = nlohmann::json::object();
    if (request.payload) {
      const auto& payload = *request.payload;
      if (auto it = payload.find("widget"); it != payload.end() && it->is_object()) widget = &*it;
      if (auto it = payload.find("action"); it != payload.end() && it->is_string()) action = &*it;
      if (auto it = payload.find("args"); it != payload.end() && it->is_object()) args = *it;
    }
    if (widget == nullptr || action == nullptr) {
      throw PluginError("internal", "invoke request without 'widget'/'action'");
    }
    return {"result", invoke_(*widget, action->get<std::string>(), args)};
  }
  // An unknown type gets an error reply rather than ending the conversation.
  throw PluginError("internal", "unexpected message type '" + request.type + "'");
}

void Plugin::serve(Connection& connection) {
  for (;;) {
    Envelope request;
    try {
      request = connection.receive();
    } catch (...) {
      // The agent has gone, a read failed, or the line was not a message:
      // the conversation is over, quietly.
      return;
    }

    std::string code;
    std::string message;
    try {
      auto [type, payload] = answer(request);
      connection.send(reply(request, std::move(type), std::move(payload)));
      // Skips the error reply below, whose code and message only the catch blocks fill.
      continue;
    } catch (const PluginError& e) {
      // A PluginError keeps its own code and is not logged; any other exception becomes "internal"
      // and is logged.
      code = e.code();
      message = e.message();
    } catch (const std::exception& e) {
      code = "internal";
      message = e.what();
      log("unhandled error: " + message);
    } catch (...) {
      code = "internal";
      message = "unknown error";
      log("unhandled error: " + message);
    }
    try {
      connection.send(reply(request, "error", {{"code", code}, {"message", message}}));
    } catch (...) {
      // An error reply that cannot be sent is dropped; the next request is
      // served as if nothing had happened.
    }
  }
}

}  // namespace kestrov
