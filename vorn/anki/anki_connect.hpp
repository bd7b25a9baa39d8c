#pragma once
// A client of AnkiConnect, the Anki add-on (code 2055492159) through which programs on this
// computer add and change notes in a running Anki: JSON over HTTP, API version 6, on
// 127.0.0.1:8765 unless the learner changed it.
//
// Every request is a POST of {"action", "version": 6, "params", "key"?}; every answer is
// {"result", "error"} with status 200 even when the action failed, so the error member is read on
// every reply. An empty POST answers the text "AnkiConnect v.6", a cheap check that the add-on
// (and not some other program) listens. Once the learner sets an API key in the add-on's
// configuration, every action but requestPermission must carry it. The add-on answers 403 with an
// empty body to requests from web origins it does not know: only this process, never a page,
// talks to it.
//
// Failures raise vorn::Error with one of the kinds below; messages never carry the key.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/json.hpp"

namespace vorn::anki {

inline constexpr int ANKI_CONNECT_VERSION = 6;
inline constexpr std::string_view ANKI_CONNECT_ADDON_CODE = "2055492159";

// Nothing answers at the address: Anki is not running, or runs without the add-on.
inline constexpr const char* ANKI_UNREACHABLE = "AnkiUnreachable";
// The add-on asks for an API key and none was saved, or the saved one is not the add-on's.
inline constexpr const char* ANKI_KEY_REFUSED = "AnkiKeyRefused";
// An action failed in Anki; the message is Anki's own.
inline constexpr const char* ANKI_ACTION_FAILED = "AnkiActionFailed";
// Something answered that is not AnkiConnect as we know it (another program on the port, a 403,
// an add-on too old for version 6, a reply that is not its JSON).
inline constexpr const char* ANKI_REPLY_ERROR = "AnkiReplyError";

// The error AnkiConnect gives for an action it does not have (older versions of the add-on).
inline constexpr std::string_view UNSUPPORTED_ACTION = "unsupported action";

// One action of a batch.
struct Action {
    std::string action;
    Json params = Json::object();
};

// What one action of a batch came to: its result, or Anki's error text.
struct ActionResult {
    Json result;
    std::string error;  // empty when the action succeeded
    bool ok() const { return error.empty(); }
};

// The answer to requestPermission. Its key flag is spelt "requireApikey" or "requireApiKey"
// depending on the add-on's version; both are read.
struct Permission {
    bool granted = false;
    bool key_required = false;
    int version = 0;
};

class AnkiConnect {
public:
    // `url`: the add-on's base URL; `key`: the API key, empty when none is saved.
    explicit AnkiConnect(std::string url, std::string key = {}, double timeout_s = 120);

    const std::string& url() const { return url_; }
    bool has_key() const { return !key_.empty(); }

    // The health check (an empty POST). Returns the API version the add-on names ("AnkiConnect
    // v.6" gives 6). Throws ANKI_UNREACHABLE when nothing answers, ANKI_REPLY_ERROR when the
    // answer is not the add-on's or names a version below 6.
    int check() const;

    // requestPermission. When the add-on wants a key and none is saved, throws ANKI_KEY_REFUSED.
    Permission request_permission() const;

    // One action: its result. Anki's error raises ANKI_ACTION_FAILED with Anki's words, or
    // ANKI_KEY_REFUSED for a missing or wrong key.
    Json call(std::string_view action, Json params = Json::object()) const;

    // Several actions in one request (the add-on's "multi"): one result or error per action, in
    // order. Throws only when the request as a whole fails (or for the key).
    std::vector<ActionResult> multi(std::vector<Action> actions) const;

    // The number of HTTP requests this client has made.
    std::size_t requests() const { return requests_; }

private:
    Json post(const Json& request) const;
    Json request_body(std::string_view action, Json params) const;

    std::string url_;
    std::string key_;
    double timeout_s_;
    mutable std::size_t requests_ = 0;
};

// The client the configuration and the credentials name: cfg["anki_connect_url"] (the default
// address when missing or empty) and the credential ANKICONNECT_API_KEY (environment first, then
// the secret store). Throws ConfigError for a URL that is not http:// or https://.
AnkiConnect anki_connect_from(const Json& cfg);

// The text shown when nothing answers at `url`: start Anki, or install the add-on with its code.
std::string unreachable_message(const std::string& url);

}  // namespace vorn::anki
