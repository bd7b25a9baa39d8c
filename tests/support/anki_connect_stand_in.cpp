/*
 * Answers AnkiConnect requests over HTTP on a loopback port, from decks, note types, notes and
 * media kept in memory. The POST handler set up in the constructor parses and logs a request,
 * applies the origin rule and passes it to handle(), which checks key and version and lets run()
 * do the action; a "multi" goes through handle() again for its inner actions. Tests fill and
 * inspect the same state from their own thread, so one mutex guards it. run(), create_note() and
 * model_named() take no lock themselves and rely on the caller holding it.
 */
#include "support/anki_connect_stand_in.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string_view>

#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"

namespace vorn::test {

namespace {

// Changes ASCII letters only and keeps the length, so an offset found in the result fits the
// original text too; strip_html depends on that.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Anki's first-field form for duplicates: HTML tags removed (an image counts by its file name),
// the common entities decoded.
std::string strip_html(const std::string& html) {
    std::string s;
    // Copies text through and jumps over whole tags.
    for (size_t i = 0; i < html.size();) {
        // A '<' with no '>' after it is ordinary text: "a < b" comes out unchanged.
        const size_t end = html[i] == '<' ? html.find('>', i) : std::string::npos;
        if (end == std::string::npos) {
            s += html[i++];
            continue;
        }
        // The lowered copy serves only to find things in; the file name is cut from html itself,
        // so its letter case survives.
        const std::string tag = lower(html.substr(i, end - i + 1));
        if (tag.rfind("<img", 0) == 0) {
            if (size_t at = tag.find("src="); at != std::string::npos) {
                // For <img src="A.png"> the name starts at offset 10, past the opening quote, and
                // stops at 15, the closing one, which gives " A.png ". A name without quotes ends
                // at white space or at the '>'.
                at += 4;
                if (at < tag.size() && (tag[at] == '"' || tag[at] == '\'')) ++at;
                size_t stop = at;
                while (stop < tag.size() && std::string_view("\"'> \t\r\n").find(tag[stop]) == std::string_view::npos) ++stop;
                // With the name kept, a field holding just an image is not blank, and two
                // different images do not count as duplicates.
                if (stop > at) s += " " + html.substr(i + at, stop - at) + " ";
            }
        }
        i = end + 1;
    }
    // "&amp;" has to come last: "&amp;lt;" stands for the text "&lt;", and decoding the ampersand
    // first would turn it into "<".
    for (auto [from, to] : {std::pair{"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        // Every replacement is shorter than what it replaces, so the repeated search comes to an
        // end.
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::string(from).size(), to);
    }
    return s;
}

// True for an empty text as well. strip_html has already made "&nbsp;" a plain space, so a field
// of nothing but those is blank too.
bool blank(const std::string& s) {
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Python's str() of a list of texts: ['a', 'b'].
std::string python_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        // Double quotes are used only when the text has a single quote and no double one: it's
        // becomes "it's", while plain becomes 'plain'.
        const char q = items[i].find('\'') != std::string::npos && items[i].find('"') == std::string::npos ? '"' : '\'';
        out += q + items[i] + q;
    }
    return out + "]";
}

// AnkiConnect's web origins: none (a program), the allowed list (http://localhost by default),
// loopback addresses with a port, and browser extensions.
bool origin_allowed(const httplib::Request& req) {
    if (!req.has_header("Origin")) return true;
    const std::string o = req.get_header_value("Origin");
    for (const char* ok : {"http://localhost", "http://127.0.0.1", "https://127.0.0.1"})
        if (o == ok) return true;
    // The loopback prefixes end in a colon so that a longer host name that merely begins the same
    // way does not match.
    for (const char* prefix : {"http://127.0.0.1:", "http://localhost:", "chrome-extension://", "moz-extension://",
                               "safari-web-extension://"})
        if (o.starts_with(prefix)) return true;
    return false;
}

// Returns a reference into params, so it is good only as long as params is. The exception for an
// absent argument becomes the error text of the reply in handle().
const Json& member(const Json& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end()) throw std::runtime_error(std::string("missing required argument: '") + key + "'");
    return *it;
}

}  // namespace

// The name must match exactly. An absent field and an empty one both give an empty text.
std::string StandInNote::field(const std::string& name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return {};
}

AnkiConnectStandIn::AnkiConnectStandIn() : AnkiConnectStandIn(Options{}) {}

AnkiConnectStandIn::AnkiConnectStandIn(Options options) : options_(std::move(options)) {
    // Matches any path. The handler runs on the server's threads, not on the thread of the test
    // that owns this object.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        const bool allowed = origin_allowed(req);
        Json request;
        bool parsed = false;
        // Broken JSON leaves parsed false, and so does valid JSON that is not an object with a
        // text "action"; both are answered the same way below.
        try {
            request = Json::parse(req.body);
            parsed = request.is_object() && request.contains("action") && request["action"].is_string();
        } catch (const Json::exception&) {
        }
        std::string logged;
        bool cut = false;
        {
            // Held for this block only: handle() takes the same mutex later, so it must be free
            // again by then.
            std::lock_guard lock(mutex_);
            if (parsed) {
                logged = request["action"].get<std::string>();
                // A batch is logged with its inner actions, such as "multi:deckNames,modelNames";
                // an inner entry that is not an object adds an empty name.
                if (logged == "multi" && request.contains("params") && request["params"].contains("actions")) {
                    logged += ":";
                    bool first = true;
                    for (const auto& a : request["params"]["actions"]) {
                        const std::string name = a.is_object() ? a.value("action", std::string()) : std::string();
                        logged += (first ? "" : ",") + name;
                        first = false;
                        // One inner action that matches is enough to cut the reply to the whole
                        // batch. An empty cut_action_ means that no reply is cut.
                        if (!cut_action_.empty() && name == cut_action_) cut = true;
                    }
                }
                if (!cut_action_.empty() && request["action"] == cut_action_) cut = true;
            }
            // Logged before the origin and key checks, so refused requests appear as well, and a
            // body that could not be parsed appears as an empty text.
            requests_.push_back(logged);
        }
        if (!parsed) {
            if (!allowed) {
                res.status = 403;
                return;
            }
            if (req.body.empty()) {
                res.set_content("AnkiConnect v.6", "text/json");
            } else {
                res.set_content(Json{{"result", nullptr}, {"error", "Expecting value: line 1 column 1 (char 0)"}}.dump(),
                                "text/json");
            }
            return;
        }
        // A page from another origin may still ask for permission; it gets a "denied" answer
        // rather than a bare 403.
        if (!allowed && request["action"] != "requestPermission") {
            res.status = 403;  // empty body
            return;
        }
        if (request["action"] == "requestPermission") {
            // Replaces whatever params the client sent, so the answer in run() rests on the origin
            // check made here.
            request["params"] = Json{{"allowed", allowed}, {"origin", req.get_header_value("Origin")}};
        }
        // The action is carried out in full before any cut: after a cut "addNote" the note is in
        // notes() although the client got only half a reply.
        const std::string body = handle(request).dump();
        if (cut) {
            // The full size is announced but half is sent. For a body of 100 bytes the first call
            // sends 50, and the second, at offset 50, returns false. The body is captured by value
            // because the provider runs after this handler has returned.
            res.set_content_provider(body.size(), "text/json", [body](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset >= body.size() / 2) return false;  // closes the connection
                sink.write(body.data(), body.size() / 2);
                return true;
            });
            return;
        }
        // As the add-on sends it: whole, never compressed (a reply set as content would be
        // compressed for a client that accepts it).
        res.set_content_provider(body.size(), "text/json", [body](size_t offset, size_t length, httplib::DataSink& sink) {
            sink.write(body.data() + offset, std::min(length, body.size() - offset));
            return true;
        });
    });
    // Replies go out at once, not held back for the client's acknowledgement of the last segment.
    server_.set_tcp_nodelay(true);
    // Binding comes before the thread starts, so port_ is known to url() and a failure can be
    // thrown from here. With thread_ already running, an exception would destroy a joinable
    // std::thread, which ends the program.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("AnkiConnect stand-in: cannot bind to 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits until the server is running, so that a test can connect at once; gives up waiting
    // after 2000 rounds of at least 1 ms, about two seconds.
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AnkiConnectStandIn::~AnkiConnectStandIn() {
    // Stopping comes first, since it makes listen_after_bind() return; a join before it would wait
    // forever.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string AnkiConnectStandIn::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Turns every std::exception from below into an error reply. In a batch, a failing inner action
// therefore leaves its error in its own place and the remaining ones still run.
Json AnkiConnectStandIn::handle(const Json& request) {
    const std::string action = request.value("action", std::string());
    // A version that is absent or not an integer counts as 4, which selects the bare reply form
    // below.
    const int version = request.contains("version") && request["version"].is_number_integer() ? request["version"].get<int>() : 4;
    // Static, so that the reference params can refer to it without a copy when the request has
    // none.
    static const Json no_params = Json::object();
    const Json& params = request.contains("params") ? request["params"] : no_params;
    // An absent key is null, and so is the configured one when no key is set. A request that sends
    // a key where none is configured is thus refused as well.
    const Json key = request.contains("key") ? request["key"] : Json(nullptr);
    try {
        const Json configured = options_.api_key.empty() ? Json(nullptr) : Json(options_.api_key);
        if (key != configured && action != "requestPermission") throw std::runtime_error("valid api key must be provided");
        Json result;
        if (action == "multi") {
            // No lock here, because the nested handle() calls take it one by one; another request
            // may get in between two inner actions. Inner requests are checked for their own key
            // and version.
            result = Json::array();
            for (const auto& inner : member(params, "actions")) result.push_back(handle(inner));
        } else {
            std::lock_guard lock(mutex_);
            result = run(action, params);
        }
        // Up to version 4 a success is the result alone, but an error still comes as an object
        // with "result" and "error".
        if (version <= 4) return result;
        return Json{{"result", std::move(result)}, {"error", nullptr}};
    } catch (const std::exception& e) {
        return Json{{"result", nullptr}, {"error", e.what()}};
    }
}

// Null when there is no such note type. The pointer leads into models_, so use it under the lock
// and before a note type is added.
const StandInModel* AnkiConnectStandIn::model_named(const std::string& name) const {
    for (const auto& m : models_)
        if (m.name == name) return &m;
    return nullptr;
}

// Shared by the adding and the checking actions. Nothing is stored until every check has passed,
// so with check_only it stops there and returns 0. The first check that fails decides the error
// text.
std::int64_t AnkiConnectStandIn::create_note(const Json& note, bool check_only) {
    const std::string model_name = member(note, "modelName").get<std::string>();
    const StandInModel* m = model_named(model_name);
    if (!m) throw std::runtime_error("model was not found: " + model_name);
    const std::string deck = member(note, "deckName").get<std::string>();
    if (std::find(decks_.begin(), decks_.end(), deck) == decks_.end())
        throw std::runtime_error("deck was not found: " + deck);
    StandInNote n;
    n.model = m->name;
    n.deck = deck;
    // Fields are laid out from the note type, in its order, so front() below is its first field
    // whatever order the client used; fields the client leaves out stay empty.
    for (const auto& f : m->fields) n.fields.emplace_back(f, "");
    // Field names match without regard to case; names the note type lacks are dropped silently.
    for (const auto& [name, value] : member(note, "fields").items())
        for (auto& [field, v] : n.fields)
            if (lower(field) == lower(name)) {
                v = value.get<std::string>();
                break;
            }
    if (note.contains("tags")) n.tags = note["tags"].get<std::vector<std::string>>();
    bool allow_duplicate = false;
    if (note.contains("options") && note["options"].contains("allowDuplicate")) {
        if (!note["options"]["allowDuplicate"].is_boolean())
            throw std::runtime_error("option parameter \"allowDuplicate\" must be boolean");
        allow_duplicate = note["options"]["allowDuplicate"].get<bool>();
    }
    // Compared without markup: "<b>cell</b>" and "cell" have the same text here.
    n.checksum_text = strip_html(n.fields.front().second);
    if (blank(n.checksum_text)) throw std::runtime_error("cannot create note because it is empty");
    // Only notes of the same type count, but in whichever deck they are.
    bool duplicate = false;
    for (const auto& [id, other] : notes_)
        if (other.model == n.model && other.checksum_text == n.checksum_text) duplicate = true;
    if (duplicate && !allow_duplicate) throw std::runtime_error("cannot create note because it is a duplicate");
    if (m->cloze) {
        // At least one field must hold an opening such as "{{c1::"; the digits are required.
        static const std::regex cloze(R"(\{\{c\d+::)");
        bool any = false;
        for (const auto& [name, v] : n.fields) any = any || std::regex_search(v, cloze);
        if (!any) throw std::runtime_error("cannot create note for unknown reason");
    }
    if (check_only) return 0;
    // Note types draw from the same counter, so a note and a note type never share an id.
    n.id = next_id_++;
    notes_[n.id] = n;
    return n.id;
}

// Call with mutex_ held. An action that is unknown, or switched off in options_, matches no branch
// and ends at the throw on the last line.
Json AnkiConnectStandIn::run(const std::string& action, const Json& params) {
    if (action == "version") return 6;
    if (action == "requestPermission") {
        if (!params.value("allowed", false)) return Json{{"permission", "denied"}};
        Json r{{"permission", "granted"}};
        r[options_.old_key_spelling ? "requireApikey" : "requireApiKey"] = !options_.api_key.empty();
        r["version"] = 6;
        return r;
    }
    if (action == "deckNames") return decks_;
    if (action == "createDeck") {
        const std::string deck = member(params, "deck").get<std::string>();
        // Parents are made along with the deck, as Anki does.
        for (size_t at = 0; (at = deck.find("::", at)) != std::string::npos; at += 2)
            if (std::find(decks_.begin(), decks_.end(), deck.substr(0, at)) == decks_.end())
                decks_.push_back(deck.substr(0, at));
        // For "A::B::C" the loop has added "A" and "A::B" where they were lacking; the full name
        // follows here.
        if (std::find(decks_.begin(), decks_.end(), deck) == decks_.end()) decks_.push_back(deck);
        // The id is the position in decks_ counted from 1, so creating an existing deck again
        // returns its old number.
        return static_cast<std::int64_t>(std::find(decks_.begin(), decks_.end(), deck) - decks_.begin()) + 1;
    }
    if (action == "modelNames") {
        Json names = Json::array();
        for (const auto& m : models_) names.push_back(m.name);
        return names;
    }
    if (action == "modelNamesAndIds") {
        Json ids = Json::object();
        for (const auto& m : models_) ids[m.name] = m.id;
        return ids;
    }
    if (action == "modelFieldNames") {
        const std::string name = member(params, "modelName").get<std::string>();
        const StandInModel* m = model_named(name);
        if (!m) throw std::runtime_error("model was not found: " + name);
        return m->fields;
    }
    if (action == "findModelsById" && options_.has_models_by_id) {
        Json out = Json::array();
        for (const auto& id : member(params, "modelIds")) {
            auto it = std::find_if(models_.begin(), models_.end(), [&](const StandInModel& m) { return m.id == id; });
            // One unknown id fails the whole request, not just its own entry.
            if (it == models_.end()) throw std::runtime_error("model was not found: " + id.dump());
            Json flds = Json::array();
            for (size_t i = 0; i < it->fields.size(); ++i) flds.push_back(Json{{"name", it->fields[i]}, {"ord", i}});
            Json m{{"id", it->id}, {"name", it->name}, {"type", it->cloze ? 1 : 0}, {"flds", flds},
                   {"tmpls", it->templates}, {"css", it->css}};
            if (it->original_stock_kind) m["originalStockKind"] = it->original_stock_kind;
            out.push_back(std::move(m));
        }
        return out;
    }
    if (action == "createModel") {
        const std::string name = member(params, "modelName").get<std::string>();
        const auto fields = member(params, "inOrderFields").get<std::vector<std::string>>();
        const Json& cards = member(params, "cardTemplates");
        if (fields.empty()) throw std::runtime_error("Must provide at least one field for inOrderFields");
        if (cards.empty()) throw std::runtime_error("Must provide at least one card for cardTemplates");
        if (model_named(name)) throw std::runtime_error("Model name already exists");
        StandInModel m;
        m.id = next_id_++;
        m.name = name;
        m.fields = fields;
        m.cloze = params.value("isCloze", false);
        m.css = params.value("css", std::string(".card { font-family: arial; }"));
        // The number goes up for templates with a name too, since the default is worked out either
        // way: an unnamed one after a named one becomes "Card 2".
        int n = 1;
        for (const auto& c : cards)
            m.templates.push_back(Json{{"name", c.value("Name", "Card " + std::to_string(n++))},
                                       {"qfmt", c.at("Front")},
                                       {"afmt", c.at("Back")}});
        models_.push_back(m);
        return Json{{"id", m.id}, {"name", m.name}, {"type", m.cloze ? 1 : 0}, {"css", m.css}, {"tmpls", m.templates}};
    }
    if (action == "storeMediaFile") {
        const std::string name = member(params, "filename").get<std::string>();
        auto given = params.find("data");
        auto path = params.find("path");
        std::string bytes;
        // "data" wins over "path" when both are given, and an empty text counts as not given.
        if (given != params.end() && given->is_string() && !given->get_ref<const std::string&>().empty()) {
            try {
                bytes = base64_decode(given->get_ref<const std::string&>());
            } catch (const Error&) {
                throw std::runtime_error("Incorrect padding");
            }
        } else if (path != params.end() && path->is_string() && !path->get_ref<const std::string&>().empty()) {
            const std::string& file = path->get_ref<const std::string&>();
            if (!options_.reads_paths) throw std::runtime_error("[Errno 13] Permission denied: '" + file + "'");
            try {
                bytes = read_file(file);
            } catch (const Error&) {
                throw std::runtime_error("[Errno 2] No such file or directory: '" + file + "'");
            }
        } else {
            throw std::runtime_error("You must provide a \"data\", \"path\", or \"url\" field.");
        }
        // Storing under a name already in use replaces the earlier bytes.
        media_[name] = std::move(bytes);
        return name;
    }
    // Each note is checked against the stored notes only. Two equal new notes in one request both
    // pass here, while "addNotes" refuses the second, unless duplicates are allowed, because the
    // first is stored by then.
    if (action == "canAddNotes" || (action == "canAddNotesWithErrorDetail" && options_.has_error_detail)) {
        Json out = Json::array();
        for (const auto& note : member(params, "notes")) {
            try {
                create_note(note, true);
                out.push_back(action == "canAddNotes" ? Json(true) : Json{{"canAdd", true}});
            } catch (const std::exception& e) {
                out.push_back(action == "canAddNotes" ? Json(false) : Json{{"canAdd", false}, {"error", e.what()}});
            }
        }
        return out;
    }
    if (action == "addNote") return create_note(member(params, "note"), false);
    // Say the second of three notes is a duplicate. Without add_notes_rolls_back the reply is an
    // id, null and an id; with it the two added notes are erased again and the reply is one error
    // listing the reasons.
    if (action == "addNotes") {
        Json out = Json::array();
        std::vector<std::string> errors;
        std::vector<std::int64_t> added;
        for (const auto& note : member(params, "notes")) {
            try {
                added.push_back(create_note(note, false));
                out.push_back(added.back());
            } catch (const std::exception& e) {
                errors.push_back(e.what());
                out.push_back(nullptr);
            }
        }
        if (!errors.empty() && options_.add_notes_rolls_back) {
            for (auto id : added) notes_.erase(id);
            throw std::runtime_error(python_list(errors));
        }
        return out;
    }
    if (action == "notesInfo") {
        Json out = Json::array();
        for (const auto& id : member(params, "notes")) {
            auto it = id.is_number_integer() ? notes_.find(id.get<std::int64_t>()) : notes_.end();
            if (it == notes_.end()) {
                // An unknown id gives an empty object, which keeps the reply in step with the ids
                // asked for.
                out.push_back(Json::object());
                continue;
            }
            Json fields = Json::object();
            int order = 0;
            for (const auto& [name, value] : it->second.fields) fields[name] = Json{{"value", value}, {"order", order++}};
            // "mod" is constant, so it does not show that a note has changed; the updates counter
            // does that for field changes.
            out.push_back(Json{{"noteId", it->first}, {"profile", "User 1"}, {"tags", it->second.tags},
                               {"fields", fields}, {"modelName", it->second.model}, {"mod", 1700000000}, {"cards", Json::array({it->first + 1})}});
        }
        return out;
    }
    if (action == "updateNoteFields") {
        const Json& note = member(params, "note");
        const std::int64_t id = member(note, "id").get<std::int64_t>();
        auto it = notes_.find(id);
        if (it == notes_.end()) throw std::runtime_error("Note was not found: " + std::to_string(id));
        for (const auto& [name, value] : member(note, "fields").items())
            for (auto& [field, v] : it->second.fields)
                if (field == name) v = value.get<std::string>();  // exact names only; others are dropped
        // Worked out anew, or later duplicate checks would still compare against the old first
        // field.
        it->second.checksum_text = strip_html(it->second.fields.front().second);
        ++it->second.updates;
        return nullptr;
    }
    if (action == "updateNoteTags") {
        // Here "note" is the bare id, not an object as in "updateNoteFields", and the given tags
        // replace the whole list.
        const std::int64_t id = member(params, "note").get<std::int64_t>();
        auto it = notes_.find(id);
        if (it == notes_.end()) throw std::runtime_error("Note was not found: " + std::to_string(id));
        it->second.tags = member(params, "tags").get<std::vector<std::string>>();
        return nullptr;
    }
    if (action == "findNotes") {
        // The searches Tavrin makes: quoted or bare terms, "note:NAME" for the note type, any
        // other term a text that some field holds (letter case aside).
        const std::string query = params.value("query", std::string());
        std::vector<std::string> terms;
        // Splits the query into terms: "note:My Type" in quotes followed by cell gives two,
        // note:My Type and cell.
        for (size_t i = 0; i < query.size();) {
            if (query[i] == ' ') {
                ++i;
                continue;
            }
            std::string term;
            // Quotes count only where a term begins; inside a bare term they are ordinary
            // characters and a space still ends it.
            const bool quoted = query[i] == '"';
            if (quoted) ++i;
            for (; i < query.size() && (quoted ? query[i] != '"' : query[i] != ' '); ++i) {
                // A backslash is dropped and the next character taken as it is, so an escaped
                // quote does not end the term.
                if (query[i] == '\\' && i + 1 < query.size()) ++i;
                term += query[i];
            }
            if (quoted) ++i;
            terms.push_back(term);
        }
        Json ids = Json::array();
        for (const auto& [id, n] : notes_) {
            // Every term must match, so a query without terms finds all notes.
            bool all = true;
            for (const auto& t : terms) {
                if (t.starts_with("note:")) {
                    // The note type's name is compared whole and with letter case, unlike the text
                    // terms.
                    all = all && n.model == t.substr(5);
                } else {
                    bool any = false;
                    for (const auto& [name, v] : n.fields) any = any || lower(v).find(lower(t)) != std::string::npos;
                    all = all && any;
                }
            }
            if (all) ids.push_back(id);
        }
        return ids;
    }
    if (action == "guiSelectedNotes") return selected_;
    if (action == "guiBrowse") {
        // The query is only recorded, not run; the selection is cleared, and the reply is an empty
        // list whatever notes exist.
        browse_queries_.push_back(params.value("query", std::string()));
        selected_.clear();
        return Json::array();
    }
    throw std::runtime_error("unsupported action");
}

// For test setup, without the checks of "createModel". fields must not be empty, since the
// template is built from its first name: with "Front" first, the question side is "{{Front}}".
std::int64_t AnkiConnectStandIn::add_model(const std::string& name, const std::vector<std::string>& fields, bool cloze,
                                           int original_stock_kind) {
    std::lock_guard lock(mutex_);
    StandInModel m;
    m.id = next_id_++;
    m.name = name;
    m.fields = fields;
    m.cloze = cloze;
    m.original_stock_kind = original_stock_kind;
    m.templates = Json::array({Json{{"name", cloze ? "Cloze" : "Card 1"}, {"qfmt", "{{" + fields.front() + "}}"}, {"afmt", "{{FrontSide}}"}}});
    models_.push_back(m);
    return m.id;
}

// The lock is taken in add_model, so it must not be held here.
std::int64_t AnkiConnectStandIn::add_occlusion_model(const std::string& name, const std::vector<std::string>& fields) {
    return add_model(name, fields, true, 6);
}

// Skips the checks of create_note, so a test can plant duplicates or empty notes. Only the note
// type must exist; a lacking deck is added.
std::int64_t AnkiConnectStandIn::add_note(const std::string& model, const std::string& deck,
                                          const std::vector<std::string>& values, const std::vector<std::string>& tags) {
    std::lock_guard lock(mutex_);
    const StandInModel* m = model_named(model);
    if (!m) throw std::runtime_error("stand-in: no note type " + model);
    if (std::find(decks_.begin(), decks_.end(), deck) == decks_.end()) decks_.push_back(deck);
    StandInNote n;
    n.id = next_id_++;
    n.model = model;
    n.deck = deck;
    // Values go to fields by position: missing ones become empty, surplus ones are ignored.
    for (size_t i = 0; i < m->fields.size(); ++i) n.fields.emplace_back(m->fields[i], i < values.size() ? values[i] : "");
    // Needed for create_note to recognise a later duplicate of this note.
    n.checksum_text = strip_html(n.fields.front().second);
    n.tags = tags;
    notes_[n.id] = n;
    return n.id;
}

// An unknown id changes nothing. selected_ is left alone, so "guiSelectedNotes" can still name a
// deleted note.
void AnkiConnectStandIn::delete_note(std::int64_t id) {
    std::lock_guard lock(mutex_);
    notes_.erase(id);
}

// Holds until the next call or the next "guiBrowse"; the ids are not checked against notes_.
void AnkiConnectStandIn::select_in_browser(std::vector<std::int64_t> note_ids) {
    std::lock_guard lock(mutex_);
    selected_ = std::move(note_ids);
}

// Stays in force for all later requests with this action, alone or in a batch, until another call;
// an empty text turns it off.
void AnkiConnectStandIn::cut_replies_to(const std::string& action) {
    std::lock_guard lock(mutex_);
    cut_action_ = action;
}

// Returns copies, as the other getters do, so a test can go on reading them while the server
// changes its state.
std::vector<StandInNote> AnkiConnectStandIn::notes() const {
    std::lock_guard lock(mutex_);
    std::vector<StandInNote> out;
    for (const auto& [id, n] : notes_) out.push_back(n);
    return out;
}

std::optional<StandInNote> AnkiConnectStandIn::note(std::int64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = notes_.find(id);
    if (it == notes_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> AnkiConnectStandIn::decks() const {
    std::lock_guard lock(mutex_);
    return decks_;
}

std::optional<StandInModel> AnkiConnectStandIn::model(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const StandInModel* m = model_named(name);
    if (!m) return std::nullopt;
    return *m;
}

std::vector<std::string> AnkiConnectStandIn::model_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& m : models_) out.push_back(m.name);
    return out;
}

std::map<std::string, std::string> AnkiConnectStandIn::media() const {
    std::lock_guard lock(mutex_);
    return media_;
}

std::vector<std::string> AnkiConnectStandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> AnkiConnectStandIn::browse_queries() const {
    std::lock_guard lock(mutex_);
    return browse_queries_;
}

}  // namespace vorn::test
