/*
 * Turns actions into JSON posts to the add-on, and its answers into results or errors of a fixed
 * kind. call() wraps one action with request_body(), sends it through post() and then reads the
 * error member; multi() packs a batch as the parameters of a single call(), so both share the same
 * checks. post() judges only the transport and the outer shape of a reply and leaves the action's
 * own error to its callers. check() sends a request of its own, because its answer is plain text
 * and not JSON.
 */
#include "vorn/anki/anki_connect.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vorn/base/error.hpp"
#include "vorn/base/http.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"

namespace vorn::anki {

namespace {

// The add-on's answer to an action sent without the key it wants, or with another.
constexpr std::string_view KEY_ERROR = "valid api key must be provided";

// The health check needs no patience: the add-on answers it at once, or Anki is not there.
constexpr double CHECK_TIMEOUT_S = 10;

// Rounds to the nearest whole second, halves away from zero: 120 gives "120 s" and 2.5 gives "3
// s".
std::string fixed_seconds(double s) {
    return std::to_string(static_cast<long long>(std::llround(s))) + " s";
}

// Both cases raise the same kind; had_key only picks the advice, to save a key or to correct the
// saved one.
[[noreturn]] void key_refused(bool had_key) {
    if (!had_key)
        throw Error(ANKI_KEY_REFUSED,
                    "AnkiConnect asks for an API key: save the \"apiKey\" of its configuration (in Anki: Tools > "
                    "Add-ons > AnkiConnect > Config) as ANKICONNECT_API_KEY");
    throw Error(ANKI_KEY_REFUSED,
                "AnkiConnect refused the saved API key (ANKICONNECT_API_KEY): it is not the \"apiKey\" of its "
                "configuration (in Anki: Tools > Add-ons > AnkiConnect > Config)");
}

// Parses "AnkiConnect v.6" into 6; -1 when the text is not of that form.
int version_in(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    // At most six characters may follow the prefix, so v stays at or below 999999 and cannot
    // overflow. The bare prefix is refused here, since the loop would otherwise make it version 0.
    constexpr std::string_view prefix = "AnkiConnect v.";
    if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() > prefix.size() + 6) return -1;
    int v = 0;
    // One character that is no digit refuses the whole text: "6.1" gives -1, while "12" builds 1
    // and then 12.
    for (char c : text.substr(prefix.size())) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// The error member of an answer as text ("" for null); AnkiConnect always writes a string.
std::string error_text(const Json& error) {
    if (error.is_null()) return {};
    if (error.is_string()) return error.get<std::string>();
    // A value of another type is kept as its JSON text, which is not empty, so the callers still
    // see a failure.
    return error.dump();
}

}  // namespace

std::string unreachable_message(const std::string& url) {
    return "Anki is not reachable at " + url +
           ". Start Anki and keep it open. If it is already running, install the AnkiConnect add-on: in Anki "
           "choose Tools > Add-ons > Get Add-ons, enter the code " +
           std::string(ANKI_CONNECT_ADDON_CODE) +
           ", then restart Anki. Nothing was sent and nothing is lost: the cards stay in the session and can "
           "still be exported as a package.";
}

// The address is taken as it is; anki_connect_from() tests its scheme before it builds a client.
AnkiConnect::AnkiConnect(std::string url, std::string key, double timeout_s)
    : url_(std::move(url)), key_(std::move(key)), timeout_s_(timeout_s) {}

// Serves both the outer request and each inner action of multi(), so version and key are present
// at both levels.
Json AnkiConnect::request_body(std::string_view action, Json params) const {
    Json body = Json::object();
    body["action"] = std::string(action);
    body["version"] = ANKI_CONNECT_VERSION;
    body["params"] = std::move(params);
    if (!key_.empty()) body["key"] = key_;
    return body;
}

// Returns the whole reply object. An action that failed in Anki is a normal return here, so each
// caller must read "error" before it uses "result".
Json AnkiConnect::post(const Json& request) const {
    http::Request req;
    req.method = "POST";
    req.url = url_;
    req.headers = {{"Content-Type", "application/json"}};
    // Card text comes validated from JSON, so it is UTF-8; a stray byte is replaced, never a throw
    // half way through a batch.
    req.body = request.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.timeout_s = timeout_s_;
    http::Response res;
    // Counted before sending, so a request that fails or times out counts too.
    ++requests_;
    try {
        res = http::send(req);
    } catch (const Error& e) {
        // A timeout keeps its own kind, because Anki may already have carried out the action; a
        // failed connection becomes the advice to start Anki, and other transport errors become
        // ANKI_REPLY_ERROR.
        if (e.kind() == http::CONNECTION_ERROR) throw Error(ANKI_UNREACHABLE, unreachable_message(url_));
        if (e.kind() == http::TIMEOUT_ERROR)
            throw Error(http::TIMEOUT_ERROR, "Anki did not answer within " + fixed_seconds(timeout_s_) +
                                                 ": it may be busy (syncing, or waiting in a dialog). Try again "
                                                 "once Anki is idle; notes it added meanwhile are not added twice.");
        throw Error(ANKI_REPLY_ERROR, "AnkiConnect at " + url_ + ": " + e.message());
    }
    if (res.status == 403)
        throw Error(ANKI_REPLY_ERROR, "AnkiConnect at " + url_ +
                                          " refused the request (403 Forbidden): it answers only programs on this "
                                          "computer and the web origins of its \"webCorsOriginList\"");
    if (res.status != 200)
        throw Error(ANKI_REPLY_ERROR, "Something answers at " + url_ + " with HTTP status " +
                                          std::to_string(res.status) + ", but not as AnkiConnect does");
    Json reply;
    try {
        reply = parse_json(res.body, "the AnkiConnect reply");
    } catch (const Error&) {
        throw Error(ANKI_REPLY_ERROR, "Something answers at " + url_ + ", but its reply is not AnkiConnect's JSON");
    }
    // Both members must be present, even if null. The callers index them with [], which would add
    // a missing "error" as null, and that reads as success.
    if (!reply.is_object() || !reply.contains("result") || !reply.contains("error"))
        throw Error(ANKI_REPLY_ERROR, "The reply at " + url_ +
                                          " lacks AnkiConnect's \"result\" and \"error\": is the add-on up to date?");
    return reply;
}

// The request carries no body and so no key: passing this check does not show that the saved key
// is right.
int AnkiConnect::check() const {
    http::Request req;
    req.method = "POST";
    req.url = url_;
    // A shorter client timeout still wins: 5 stays 5, while 120 becomes 10.
    req.timeout_s = std::min(timeout_s_, CHECK_TIMEOUT_S);
    http::Response res;
    ++requests_;
    try {
        res = http::send(req);
    } catch (const Error& e) {
        // Here a timeout counts as unreachable, unlike in post(): this request changes nothing in
        // Anki, so there is no half-done work to warn about.
        if (e.kind() == http::CONNECTION_ERROR || e.kind() == http::TIMEOUT_ERROR)
            throw Error(ANKI_UNREACHABLE, unreachable_message(url_));
        throw Error(ANKI_REPLY_ERROR, "AnkiConnect at " + url_ + ": " + e.message());
    }
    const int version = res.status == 200 ? version_in(res.body) : -1;
    if (res.status == 403)
        throw Error(ANKI_REPLY_ERROR, "AnkiConnect at " + url_ + " refused the request (403 Forbidden)");
    // Must come before the version comparison, since -1 is also below 6 and would be reported as
    // an old add-on.
    if (version < 0)
        throw Error(ANKI_REPLY_ERROR, "Something answers at " + url_ +
                                          ", but it is not AnkiConnect: check the address in Settings (default " +
                                          std::string(DEFAULT_ANKI_CONNECT_URL) + ")");
    if (version < ANKI_CONNECT_VERSION)
        throw Error(ANKI_REPLY_ERROR, "AnkiConnect at " + url_ + " speaks version " + std::to_string(version) +
                                          " of its interface; version " + std::to_string(ANKI_CONNECT_VERSION) +
                                          " or later is needed: update the add-on (Tools > Add-ons > Check for Updates)");
    return version;
}

Permission AnkiConnect::request_permission() const {
    Json reply = post(request_body("requestPermission", Json::object()));
    if (std::string err = error_text(reply["error"]); !err.empty()) throw Error(ANKI_ACTION_FAILED, err);
    // r refers into reply, which must stay alive and unchanged while r is read.
    const Json& r = reply["result"];
    Permission p;
    if (!r.is_object()) throw Error(ANKI_REPLY_ERROR, "AnkiConnect's answer to requestPermission is not an object");
    // Only the exact word "granted" counts; a missing member reads as empty text and so as a
    // refusal.
    p.granted = r.value("permission", std::string()) == "granted";
    for (const char* spelling : {"requireApikey", "requireApiKey"}) {
        auto it = r.find(spelling);
        if (it != r.end() && it->is_boolean() && it->get<bool>()) p.key_required = true;
    }
    if (auto it = r.find("version"); it != r.end() && it->is_number_integer()) p.version = it->get<int>();
    if (!p.granted)
        throw Error(ANKI_REPLY_ERROR, "AnkiConnect at " + url_ + " did not grant Tavrin access");
    // A saved key passes here untested; call() and multi() are where a wrong one shows.
    if (p.key_required && key_.empty()) key_refused(false);
    return p;
}

Json AnkiConnect::call(std::string_view action, Json params) const {
    Json reply = post(request_body(action, std::move(params)));
    if (std::string err = error_text(reply["error"]); !err.empty()) {
        // The whole text must match; any other wording is raised as ANKI_ACTION_FAILED.
        if (err == KEY_ERROR) key_refused(!key_.empty());
        throw Error(ANKI_ACTION_FAILED, err);
    }
    return std::move(reply["result"]);
}

std::vector<ActionResult> AnkiConnect::multi(std::vector<Action> actions) const {
    std::vector<ActionResult> out;
    // An empty batch costs no request.
    if (actions.empty()) return out;
    // Each action carries the version and the key. Images ride in these parameters, megabytes of
    // them: they are moved along, never copied.
    Json list = Json::array();
    // Only the parameters are moved out. The vector keeps its length, which the check of the
    // answer below needs.
    for (auto& a : actions) list.push_back(request_body(a.action, std::move(a.params)));
    Json params = Json::object();
    params["actions"] = std::move(list);
    Json result = call("multi", std::move(params));
    // Results belong to actions by position alone, so three actions answered by two results cannot
    // be paired, and the whole batch raises.
    if (!result.is_array() || result.size() != actions.size())
        throw Error(ANKI_REPLY_ERROR, "AnkiConnect answered " + std::to_string(actions.size()) +
                                          " actions with a list of another length");
    out.reserve(actions.size());
    for (auto& item : result) {
        ActionResult r;
        if (item.is_object() && item.contains("result") && item.contains("error")) {
            // An inner error is stored, not thrown: if the second of three actions fails, the
            // first and third results still reach the caller.
            r.error = error_text(item["error"]);
            r.result = std::move(item["result"]);
        } else {
            r.result = std::move(item);  // an add-on that answers inner actions in the old bare form
        }
        // A key error concerns the client and not one action, so it ends the batch and drops the
        // results gathered so far.
        if (r.error == KEY_ERROR) key_refused(!key_.empty());
        out.push_back(std::move(r));
    }
    return out;
}

AnkiConnect anki_connect_from(const Json& cfg) {
    std::string url(DEFAULT_ANKI_CONNECT_URL);
    // A value that is not text falls back to the default address, just as a missing or empty one
    // does.
    if (auto it = cfg.find("anki_connect_url"); it != cfg.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        url = it->get<std::string>();
    // The comparison is case-sensitive and needs the scheme: "localhost:8765" raises ConfigError.
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        throw Error("ConfigError", "the configuration's anki_connect_url must start with http:// or https:// (default " +
                                       std::string(DEFAULT_ANKI_CONNECT_URL) + ")");
    return AnkiConnect(url, lookup_credential(ANKICONNECT_API_KEY));
}

}  // namespace vorn::anki
