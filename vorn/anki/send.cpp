#include "vorn/anki/send.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "vorn/anki/export.hpp"
#include "vorn/anki/notetypes.hpp"
#include "vorn/anki/occlusion_note.hpp"
#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"

namespace fs = std::filesystem;

namespace vorn::anki {

namespace {

// A search that finds no note: the browser is pointed at it before notes are updated, because an
// update is lost when the browser's editor shows that note and saves it afterwards.
constexpr const char* NEUTRAL_QUERY = "nid:1";

// One card on its way: the note it becomes and where its result goes.
struct Planned {
    std::size_t result = 0;  // index into SendReport::cards
    const Card* card = nullptr;
    std::optional<std::int64_t> note_id;  // the note Anki has for it
    std::string model;
    std::vector<std::pair<std::string, std::string>> fields;  // name and value, in field order
    std::vector<std::string> tags;
    bool allow_duplicate = false;
    std::vector<CardMedia> media;
};

// A note type of the learner's collection that the cards need.
struct NoteTypeUse {
    NoteTypePtr ours;          // our definition (cloze or basic), or null for Anki's image occlusion
    std::string name;          // its name in Anki
    std::vector<std::string> fields;
    std::string refusal;       // why its cards cannot go (a field missing, the note type not made)
    bool used = false;
};

Json fields_object(const Planned& p) {
    Json f = Json::object();
    for (const auto& [name, value] : p.fields) f[name] = value;
    return f;
}

Json note_params(const Planned& p, const std::string& deck) {
    Json note = Json::object();
    note["deckName"] = deck;
    note["modelName"] = p.model;
    note["fields"] = fields_object(p);
    note["tags"] = p.tags;
    // Anki's own duplicate rule (the first field within the note type, across the collection),
    // except for image occlusion, whose first field repeats by design.
    note["options"] = Json{{"allowDuplicate", p.allow_duplicate}};
    return note;
}

Json create_model_params(const NoteType& type) {
    Json templates = Json::array();
    for (const auto& t : type.templates) templates.push_back(Json{{"Name", t.name}, {"Front", t.qfmt}, {"Back", t.afmt}});
    return Json{{"modelName", type.name},
                {"inOrderFields", type.fields},
                {"css", type.css},
                {"isCloze", type.kind == NoteTypeKind::cloze},
                {"cardTemplates", std::move(templates)}};
}

std::vector<std::string> texts(const Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& v : list)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

[[noreturn]] void failed(const std::string& what, const std::string& error) {
    throw Error(ANKI_ACTION_FAILED, what + ": " + error);
}

// Anki's own image occlusion note type: a cloze note type of the stock kind 6 with at least the
// four fields occlusion, image, header and back extra. Its name and field names are those of the
// learner's language. Nothing when the collection has none, or the add-on cannot list note types
// with their kinds (findModelsById is recent).
std::optional<NoteTypeUse> find_occlusion_type(const AnkiConnect& anki, const Json& ids_by_name, std::string& why_not) {
    Json ids = Json::array();
    for (const auto& [name, id] : ids_by_name.items())
        if (id.is_number_integer()) ids.push_back(id);
    why_not = "Anki has no image occlusion note type (Anki 23.10 and later have one): export the day as a "
              "package to bring this card";
    if (ids.empty()) return std::nullopt;
    auto r = anki.multi({{"findModelsById", Json{{"modelIds", ids}}}});
    if (!r[0].ok()) {
        if (r[0].error == UNSUPPORTED_ACTION)
            why_not = "this AnkiConnect cannot tell which note type is Anki's image occlusion: update the add-on, "
                      "or export the day as a package to bring this card";
        return std::nullopt;
    }
    if (!r[0].result.is_array()) return std::nullopt;
    for (const auto& m : r[0].result) {
        if (!m.is_object() || m.value("originalStockKind", 0) != STOCK_KIND_IMAGE_OCCLUSION || m.value("type", 0) != 1)
            continue;
        auto flds = m.find("flds");
        if (flds == m.end() || !flds->is_array() || flds->size() < 4) continue;
        std::vector<std::pair<int, std::string>> ordered;
        for (const auto& f : *flds)
            if (f.is_object() && f.contains("name") && f["name"].is_string())
                ordered.emplace_back(f.value("ord", static_cast<int>(ordered.size())), f["name"].get<std::string>());
        std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        NoteTypeUse use;
        use.name = m.value("name", std::string());
        for (auto& [ord, name] : ordered) use.fields.push_back(std::move(name));
        if (use.name.empty() || use.fields.size() < 4) continue;
        return use;
    }
    return std::nullopt;
}

bool same_tags(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    return a == b;
}

// True when the note of notesInfo holds every field value and the tags of the plan.
bool note_holds(const Json& info, const Planned& p) {
    auto fields = info.find("fields");
    if (fields == info.end() || !fields->is_object()) return false;
    for (const auto& [name, value] : p.fields) {
        auto f = fields->find(name);
        if (f == fields->end()) continue;  // a field the learner's note type no longer has
        if (!f->is_object() || f->value("value", std::string()) != value) return false;
    }
    auto tags = info.find("tags");
    return tags != info.end() && same_tags(texts(*tags), p.tags);
}

// A text as one term of Anki's search between double quotes: the quote and the backslash are
// escaped, and so are the wildcards "*" and "_".
std::string search_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '*' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

template <typename T>
std::vector<std::vector<T>> chunks(const std::vector<T>& items, std::size_t size) {
    std::vector<std::vector<T>> out;
    for (std::size_t i = 0; i < items.size(); i += size)
        out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                         items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + size)));
    return out;
}

void add_remark(CardSendResult& r, const std::string& text) {
    if (!r.remark.empty()) r.remark += "; ";
    r.remark += text;
}

// One image to store in Anki's media folder, and the cards whose notes show it.
struct MediaJob {
    std::string name;
    std::string rel;
    fs::path file;
    std::vector<std::size_t> owners;  // indexes into SendReport::cards
};

// True when the URL names this computer (127.0.0.0/8, localhost, [::1]).
bool is_loopback(const std::string& url) {
    std::string_view host = url;
    if (auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.starts_with("[")) return host.starts_with("[::1]");
    host = host.substr(0, host.find(':'));
    return host == "localhost" || host.starts_with("127.");
}

// Stores the images. An Anki on this computer reads each file itself (storeMediaFile with
// "path"): nothing is encoded, and the add-on, which reads a request a kilobyte at a time, is
// spared megabytes of base64. Images it cannot read (an Anki in a sandbox, one elsewhere on the
// network) go as base64 "data", a megabyte or so per request. An image that cannot be stored is a
// remark on its cards, which are sent without it, as the package does with a missing file.
void store_media(const AnkiConnect& anki, std::vector<MediaJob> jobs, const SendOptions& options,
                 SendReport& report) {
    auto tell = [&](const MediaJob& job, const std::string& why) {
        for (std::size_t owner : job.owners)
            add_remark(report.cards[owner], "image " + job.name + " not stored in Anki: " + why);
    };
    std::vector<MediaJob> by_data;
    if (options.media_by_path && is_loopback(anki.url())) {
        for (auto& batch : chunks(jobs, options.notes_per_request)) {
            std::vector<Action> actions;
            for (const auto& job : batch) {
                Json params = Json::object();
                params["filename"] = job.name;
                params["path"] = job.file.string();
                actions.push_back({"storeMediaFile", std::move(params)});
            }
            const auto results = anki.multi(std::move(actions));
            for (std::size_t i = 0; i < batch.size(); ++i)
                if (!results[i].ok()) by_data.push_back(std::move(batch[i]));
        }
    } else {
        by_data = std::move(jobs);
    }

    std::vector<Action> actions;
    std::vector<const MediaJob*> sent;
    std::size_t bytes = 0;
    auto flush = [&] {
        if (actions.empty()) return;
        const auto results = anki.multi(std::move(actions));
        for (std::size_t i = 0; i < results.size(); ++i)
            if (!results[i].ok()) tell(*sent[i], results[i].error);
        actions.clear();
        sent.clear();
        bytes = 0;
    };
    for (const MediaJob& job : by_data) {
        std::string data;
        try {
            data = base64_encode(read_file(job.file));
        } catch (const Error& e) {
            for (std::size_t owner : job.owners) add_remark(report.cards[owner], job.rel + " could not be read: " + e.message());
            continue;
        }
        if (bytes > 0 && bytes + data.size() > options.media_batch_bytes) flush();
        bytes += data.size();
        Json params = Json::object();
        params["filename"] = job.name;
        params["data"] = std::move(data);
        actions.push_back({"storeMediaFile", std::move(params)});
        sent.push_back(&job);
    }
    flush();
}

}  // namespace

std::string to_string(SendStatus status) {
    switch (status) {
        case SendStatus::sent: return "sent";
        case SendStatus::updated: return "updated";
        case SendStatus::unchanged: return "unchanged";
        case SendStatus::refused: return "refused";
        case SendStatus::left_for_package: return "left for the package";
        case SendStatus::kept_in_anki: return "kept in Anki";
        case SendStatus::gone_from_anki: return "deleted in Anki";
        case SendStatus::not_sent: return "not sent";
    }
    return "not sent";
}

std::string status_key(SendStatus status) {
    switch (status) {
        case SendStatus::sent: return "sent";
        case SendStatus::updated: return "updated";
        case SendStatus::unchanged: return "unchanged";
        case SendStatus::refused: return "refused";
        case SendStatus::left_for_package: return "left_for_package";
        case SendStatus::kept_in_anki: return "kept_in_anki";
        case SendStatus::gone_from_anki: return "gone_from_anki";
        case SendStatus::not_sent: return "not_sent";
    }
    return "not_sent";
}

std::size_t SendReport::count(SendStatus status) const {
    return static_cast<std::size_t>(
        std::count_if(cards.begin(), cards.end(), [&](const CardSendResult& r) { return r.status == status; }));
}

bool SendReport::complete() const {
    if (!stopped.empty()) return false;
    return std::all_of(cards.begin(), cards.end(), [](const CardSendResult& r) {
        return r.status == SendStatus::sent || r.status == SendStatus::updated || r.status == SendStatus::unchanged ||
               r.status == SendStatus::kept_in_anki || r.status == SendStatus::gone_from_anki;
    });
}

SendOptions send_options(const Json& cfg, const std::optional<std::string>& deck) {
    SendOptions o;
    o.deck_name = deck ? *deck : config_deck_name(cfg);
    if (o.deck_name.empty()) throw Error("ValueError", "the deck name is empty");
    o.resource_fields = config_resource_fields(cfg);
    return o;
}

SendReport send_cards(const AnkiConnect& anki, const std::vector<Card>& cards, const fs::path& session_dir,
                      const SendOptions& options) {
    SendReport report;
    report.url = anki.url();
    report.deck = options.deck_name;
    const std::size_t requests_before = anki.requests();

    // Whether Anki is there, and the key, before anything is asked or changed.
    anki.check();
    anki.request_permission();

    auto facts = anki.multi({{"deckNames", Json::object()}, {"modelNamesAndIds", Json::object()}});
    if (!facts[0].ok()) failed("Anki could not list its decks", facts[0].error);
    if (!facts[1].ok()) failed("Anki could not list its note types", facts[1].error);
    const std::vector<std::string> decks = texts(facts[0].result);
    const Json models = facts[1].result.is_object() ? facts[1].result : Json::object();

    NoteTypeUse cloze, basic;
    cloze.ours = cloze_model(options.resource_fields);
    basic.ours = basic_model(options.resource_fields);
    for (NoteTypeUse* use : {&cloze, &basic}) {
        use->name = use->ours->name;
        use->fields = use->ours->fields;
    }
    std::optional<NoteTypeUse> occlusion;
    std::string no_occlusion_reason;
    bool occlusion_looked_up = false;

    // What each card becomes.
    std::vector<Planned> plans;
    for (const Card& card : cards) {
        if (!card.accepted) {
            if (card.anki_note_id)
                report.cards.push_back({card.id, SendStatus::kept_in_anki, card.anki_note_id,
                                        "deleted in Tavrin; its note stays in Anki with its review history", ""});
            continue;
        }
        report.cards.push_back({card.id, SendStatus::not_sent, card.anki_note_id, "", ""});
        Planned p;
        p.result = report.cards.size() - 1;
        p.card = &card;
        p.note_id = card.anki_note_id;
        p.tags = export_tags(card.tags);
        p.media = card_media(card);
        if (card.kind == CardKind::image_occlusion) {
            if (!occlusion_looked_up) {
                occlusion = find_occlusion_type(anki, models, no_occlusion_reason);
                occlusion_looked_up = true;
            }
            if (!occlusion) {
                report.cards.back().status = SendStatus::left_for_package;
                report.cards.back().reason = no_occlusion_reason;
                continue;
            }
            if (card.source.image.empty() || !session_media_file(session_dir, p.media.back(), card)) {
                report.cards.back().status = SendStatus::refused;
                report.cards.back().reason = "its image is missing from the session folder";
                continue;
            }
            const auto values = io_field_values(_media_name(card), card.masks, card.section_title, card.extra);
            for (std::size_t i = 0; i < values.size() && i < occlusion->fields.size(); ++i)
                p.fields.emplace_back(occlusion->fields[i], values[i]);
            p.model = occlusion->name;
            p.allow_duplicate = true;
            occlusion->used = true;
        } else {
            NoteTypeUse& use = card.kind == CardKind::cloze ? cloze : basic;
            const auto values = note_values(card, *use.ours, options.resource_fields);
            for (std::size_t i = 0; i < values.size(); ++i) p.fields.emplace_back(use.fields[i], values[i]);
            p.model = use.name;
            use.used = true;
        }
        plans.push_back(std::move(p));
    }

    // Our note types where missing (exactly the package's), the fields of those Anki has, the deck.
    std::vector<Action> setup;
    std::vector<std::pair<NoteTypeUse*, bool>> setup_for;  // the note type, and whether it is being made
    for (NoteTypeUse* use : {&cloze, &basic}) {
        if (!use->used) continue;
        const bool missing = !models.contains(use->name);
        setup.push_back(missing ? Action{"createModel", create_model_params(*use->ours)}
                                : Action{"modelFieldNames", Json{{"modelName", use->name}}});
        setup_for.emplace_back(use, missing);
    }
    const bool deck_missing = !plans.empty() && std::find(decks.begin(), decks.end(), options.deck_name) == decks.end();
    if (deck_missing) setup.push_back({"createDeck", Json{{"deck", options.deck_name}}});
    const auto setup_results = anki.multi(setup);
    for (std::size_t i = 0; i < setup_for.size(); ++i) {
        auto [use, made] = setup_for[i];
        const ActionResult& r = setup_results[i];
        if (!r.ok()) {
            use->refusal = made ? "Anki could not make the note type \"" + use->name + "\": " + r.error
                                : "Anki could not list the fields of \"" + use->name + "\": " + r.error;
            continue;
        }
        if (made) continue;
        const std::vector<std::string> have = texts(r.result);
        std::vector<std::string> lacking;
        for (const auto& f : use->fields)
            if (std::find(have.begin(), have.end(), f) == have.end()) lacking.push_back("\"" + f + "\"");
        if (!lacking.empty()) {
            std::string list;
            for (std::size_t k = 0; k < lacking.size(); ++k) list += (k ? ", " : "") + lacking[k];
            use->refusal = "Anki's note type \"" + use->name + "\" has no field " + list +
                           " (the resource fields were changed since it was made): add the field in Anki "
                           "(Tools > Manage Note Types > Fields), or export the day as a package";
        }
    }
    if (deck_missing && !setup_results.back().ok())
        failed("Anki could not make the deck \"" + options.deck_name + "\"", setup_results.back().error);

    // Cards of a note type Anki cannot take are refused; the others are split into new notes and
    // notes Anki already has.
    std::vector<Planned> to_add, known;
    for (Planned& p : plans) {
        const NoteTypeUse* use = p.card->kind == CardKind::cloze   ? &cloze
                                 : p.card->kind == CardKind::basic ? &basic
                                                                   : nullptr;
        if (use && !use->refusal.empty()) {
            report.cards[p.result].status = SendStatus::refused;
            report.cards[p.result].reason = use->refusal;
            continue;
        }
        (p.note_id ? known : to_add).push_back(std::move(p));
    }

    try {
        // Image occlusion notes may repeat their first field, so Anki's duplicate rule does not
        // keep one from being added twice (say when the reply to an earlier send was lost): an
        // occlusion card without a note id first looks for the note that shows its image.
        std::vector<std::size_t> looked_up;
        std::vector<Action> searches;
        for (std::size_t i = 0; i < to_add.size(); ++i) {
            if (to_add[i].card->kind != CardKind::image_occlusion) continue;
            looked_up.push_back(i);
            searches.push_back({"findNotes", Json{{"query", "\"note:" + search_escape(to_add[i].model) + "\" \"" +
                                                                 search_escape(_media_name(*to_add[i].card)) + "\""}}});
        }
        const auto found = anki.multi(searches);
        std::vector<bool> adopted(to_add.size(), false);
        for (std::size_t k = 0; k < looked_up.size(); ++k) {
            if (!found[k].ok() || !found[k].result.is_array() || found[k].result.size() != 1 ||
                !found[k].result[0].is_number_integer())
                continue;
            Planned& p = to_add[looked_up[k]];
            p.note_id = found[k].result[0].get<std::int64_t>();
            report.cards[p.result].note_id = p.note_id;
            known.push_back(p);
            adopted[looked_up[k]] = true;
        }
        if (!looked_up.empty()) {
            std::vector<Planned> rest;
            for (std::size_t i = 0; i < to_add.size(); ++i)
                if (!adopted[i]) rest.push_back(std::move(to_add[i]));
            to_add = std::move(rest);
        }

        // Notes Anki already has: unchanged, to update, or deleted there.
        std::vector<Planned> to_update;
        for (const auto& batch : chunks(known, options.notes_per_request)) {
            Json ids = Json::array();
            for (const auto& p : batch) ids.push_back(*p.note_id);
            Json infos = anki.call("notesInfo", Json{{"notes", ids}});
            for (std::size_t i = 0; i < batch.size(); ++i) {
                CardSendResult& r = report.cards[batch[i].result];
                const Json* info = infos.is_array() && i < infos.size() ? &infos[i] : nullptr;
                if (!info || !info->is_object() || !info->contains("noteId")) {
                    r.status = SendStatus::gone_from_anki;
                    r.reason = "its note was deleted in Anki; not sent again";
                } else if (note_holds(*info, batch[i])) {
                    r.status = SendStatus::unchanged;
                } else {
                    to_update.push_back(batch[i]);
                }
            }
        }

        // New notes: only those Anki would take are added, each refusal with Anki's reason.
        std::vector<Planned> addable;
        for (const auto& batch : chunks(to_add, options.notes_per_request)) {
            Json notes = Json::array();
            for (const auto& p : batch) notes.push_back(note_params(p, options.deck_name));
            auto r = anki.multi({{"canAddNotesWithErrorDetail", Json{{"notes", notes}}}});
            bool detailed = r[0].ok();
            if (!detailed) {
                if (r[0].error != UNSUPPORTED_ACTION) failed("Anki could not check the new notes", r[0].error);
                r[0].result = anki.call("canAddNotes", Json{{"notes", notes}});  // older add-ons: yes or no
            }
            const Json& answers = r[0].result;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const Json* a = answers.is_array() && i < answers.size() ? &answers[i] : nullptr;
                bool can = false;
                std::string why = "Anki would not add it: its first field is empty or repeats a note of the same type";
                if (a && detailed && a->is_object()) {
                    can = a->value("canAdd", false);
                    if (auto e = a->find("error"); e != a->end() && e->is_string()) why = e->get<std::string>();
                } else if (a && a->is_boolean()) {
                    can = a->get<bool>();
                }
                if (can) {
                    addable.push_back(batch[i]);
                } else {
                    report.cards[batch[i].result].status = SendStatus::refused;
                    report.cards[batch[i].result].reason = why;
                }
            }
        }

        // The images of the notes about to be added or updated, under the package's names.
        std::vector<MediaJob> jobs;
        std::map<std::string, std::size_t> job_of_name;
        for (const auto* group : {&addable, &to_update}) {
            for (const Planned& p : *group) {
                for (const CardMedia& m : p.media) {
                    if (auto it = job_of_name.find(m.name); it != job_of_name.end()) {
                        jobs[it->second].owners.push_back(p.result);
                        continue;
                    }
                    auto file = session_media_file(session_dir, m, *p.card);
                    if (!file) {
                        add_remark(report.cards[p.result], m.path + " is missing from the session folder");
                        continue;
                    }
                    job_of_name[m.name] = jobs.size();
                    jobs.push_back({m.name, m.path, fs::absolute(*file), {p.result}});
                }
            }
        }
        store_media(anki, std::move(jobs), options, report);

        // The new notes. Current add-ons drop the whole batch when one note fails (and answer one
        // error for all); older ones leave null in its place. A batch refused as a whole is sent
        // again one note per action, so each card gets its own answer.
        for (const auto& batch : chunks(addable, options.notes_per_request)) {
            Json notes = Json::array();
            for (const auto& p : batch) notes.push_back(note_params(p, options.deck_name));
            auto r = anki.multi({{"addNotes", Json{{"notes", notes}}}});
            std::vector<ActionResult> each;
            if (r[0].ok() && r[0].result.is_array() && r[0].result.size() == batch.size()) {
                for (auto& id : r[0].result) each.push_back({std::move(id), ""});
            } else {
                std::vector<Action> one_by_one;
                for (auto& note : notes) one_by_one.push_back({"addNote", Json{{"note", std::move(note)}}});
                each = anki.multi(one_by_one);
            }
            for (std::size_t i = 0; i < batch.size(); ++i) {
                CardSendResult& res = report.cards[batch[i].result];
                if (each[i].ok() && each[i].result.is_number_integer()) {
                    res.status = SendStatus::sent;
                    res.note_id = each[i].result.get<std::int64_t>();
                } else {
                    res.status = SendStatus::refused;
                    res.reason = each[i].ok() ? "Anki did not add it" : each[i].error;
                }
            }
        }

        // Notes to update. An update is lost when the browser's editor shows the note and saves it
        // afterwards: when one of them is selected there, the browser is moved to a search that
        // finds nothing first.
        if (!to_update.empty()) {
            auto selected = anki.multi({{"guiSelectedNotes", Json::object()}});
            bool shown = false;
            if (selected[0].ok() && selected[0].result.is_array())
                for (const auto& id : selected[0].result)
                    for (const auto& p : to_update)
                        if (id.is_number_integer() && id.get<std::int64_t>() == *p.note_id) shown = true;
            if (shown) anki.call("guiBrowse", Json{{"query", NEUTRAL_QUERY}});
        }
        for (const auto& batch : chunks(to_update, options.notes_per_request)) {
            std::vector<Action> actions;
            for (const auto& p : batch) {
                actions.push_back({"updateNoteFields", Json{{"note", Json{{"id", *p.note_id}, {"fields", fields_object(p)}}}}});
                actions.push_back({"updateNoteTags", Json{{"note", *p.note_id}, {"tags", p.tags}}});
            }
            const auto results = anki.multi(actions);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                CardSendResult& res = report.cards[batch[i].result];
                const ActionResult& fields = results[2 * i];
                const ActionResult& tags = results[2 * i + 1];
                if (!fields.ok()) {
                    res.status = SendStatus::refused;
                    res.reason = "its note was not updated: " + fields.error;
                    continue;
                }
                res.status = SendStatus::updated;
                if (!tags.ok()) add_remark(res, "tags not updated: " + tags.error);
            }
        }
    } catch (const Error& e) {
        report.stopped = e.display();
        for (auto& r : report.cards)
            if (r.status == SendStatus::not_sent && r.reason.empty()) r.reason = "the run stopped before this card";
    }
    report.requests = anki.requests() - requests_before;
    return report;
}

std::size_t record_note_ids(const Session& session, const SendReport& report) {
    std::unordered_map<std::string, std::int64_t> sent;
    for (const auto& r : report.cards)
        if (r.note_id && r.status != SendStatus::kept_in_anki && r.status != SendStatus::not_sent)
            sent[r.card_id] = *r.note_id;
    if (sent.empty()) return 0;
    std::size_t recorded = 0;
    for (Card card : session.load()) {
        auto it = sent.find(card.id);
        if (it == sent.end() || card.anki_note_id == it->second) continue;
        card.anki_note_id = it->second;
        session.update(card);
        ++recorded;
    }
    return recorded;
}

std::string summary(const SendReport& report) {
    std::string out;
    for (SendStatus s : {SendStatus::sent, SendStatus::updated, SendStatus::unchanged, SendStatus::refused,
                         SendStatus::left_for_package, SendStatus::kept_in_anki, SendStatus::gone_from_anki,
                         SendStatus::not_sent}) {
        const std::size_t n = report.count(s);
        if (!n) continue;
        if (!out.empty()) out += ", ";
        out += std::to_string(n) + " " + to_string(s);
    }
    return out.empty() ? "nothing to send" : out;
}

Json to_json(const SendReport& report) {
    Json j = Json::object();
    j["url"] = report.url;
    j["deck"] = report.deck;
    for (SendStatus s : {SendStatus::sent, SendStatus::updated, SendStatus::unchanged, SendStatus::refused,
                         SendStatus::left_for_package, SendStatus::kept_in_anki, SendStatus::gone_from_anki,
                         SendStatus::not_sent}) {
        j[status_key(s)] = report.count(s);
    }
    j["stopped"] = report.stopped;
    j["requests"] = report.requests;
    Json cards = Json::array();
    for (const auto& r : report.cards)
        cards.push_back(Json{{"id", r.card_id},
                             {"status", status_key(r.status)},
                             {"note_id", r.note_id ? Json(*r.note_id) : Json(nullptr)},
                             {"reason", r.reason},
                             {"remark", r.remark}});
    j["cards"] = std::move(cards);
    return j;
}

}  // namespace vorn::anki
