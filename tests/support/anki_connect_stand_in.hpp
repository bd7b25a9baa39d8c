#pragma once
// An in-process stand-in for Anki with the AnkiConnect add-on, on 127.0.0.1: it keeps decks, note
// types, notes and media, and answers the actions Tavrin uses in the add-on's exact forms:
//   - every reply {"result", "error"} with status 200, also for failures; a reply of inner actions
//     of "multi" without a version in the old bare form;
//   - an empty POST answers the text "AnkiConnect v.6";
//   - with an API key set, every action but requestPermission without that key (or with another,
//     or with one when none is set) answers "valid api key must be provided";
//   - a request from a web origin the add-on does not know answers 403 with an empty body;
//   - Anki's duplicate rule: a note whose first field, HTML stripped, equals that of a note of the
//     same note type is "cannot create note because it is a duplicate" (unless allowDuplicate);
//     an empty first field is "cannot create note because it is empty"; a cloze note without a
//     cloze is "cannot create note for unknown reason";
//   - addNotes of current versions: one failure drops the whole batch and answers the errors as one
//     Python list text; older versions (an option) leave null in place of each failure.

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn/base/json.hpp"

namespace vorn::test {

struct StandInNote {
    std::int64_t id = 0;
    std::string model;
    std::string deck;
    std::vector<std::pair<std::string, std::string>> fields;  // name and value, in field order
    std::vector<std::string> tags;
    int updates = 0;  // how often updateNoteFields changed it
    std::string checksum_text;  // the first field as Anki compares it for duplicates (HTML stripped)

    std::string field(const std::string& name) const;
};

struct StandInModel {
    std::int64_t id = 0;
    std::string name;
    bool cloze = false;
    std::vector<std::string> fields;
    Json templates = Json::array();  // [{"name", "qfmt", "afmt"}]
    std::string css;
    int original_stock_kind = 0;
};

class AnkiConnectStandIn {
public:
    struct Options {
        std::string api_key;                 // empty: none set
        bool old_key_spelling = false;       // requestPermission says "requireApikey" (older add-on)
        bool add_notes_rolls_back = true;    // current addNotes; false: null entries
        bool has_error_detail = true;        // canAddNotesWithErrorDetail exists
        bool has_models_by_id = true;        // findModelsById exists
        bool reads_paths = true;             // storeMediaFile can read "path" (false: Anki in a sandbox)
    };

    AnkiConnectStandIn();
    explicit AnkiConnectStandIn(Options options);
    ~AnkiConnectStandIn();
    AnkiConnectStandIn(const AnkiConnectStandIn&) = delete;
    AnkiConnectStandIn& operator=(const AnkiConnectStandIn&) = delete;

    std::string url() const;

    // What the learner's collection holds before the test.
    std::int64_t add_model(const std::string& name, const std::vector<std::string>& fields, bool cloze,
                           int original_stock_kind = 0);
    // Anki's stock image occlusion note type, under a (possibly translated) name and field names.
    std::int64_t add_occlusion_model(const std::string& name = "Image Occlusion",
                                     const std::vector<std::string>& fields = {"Occlusion", "Image", "Header",
                                                                               "Back Extra", "Comments"});
    std::int64_t add_note(const std::string& model, const std::string& deck, const std::vector<std::string>& values,
                          const std::vector<std::string>& tags = {});
    void delete_note(std::int64_t id);
    void select_in_browser(std::vector<std::int64_t> note_ids);
    // From now on, a request holding this action (also inside "multi") gets a reply cut off half way.
    void cut_replies_to(const std::string& action);

    std::vector<StandInNote> notes() const;
    std::optional<StandInNote> note(std::int64_t id) const;
    std::vector<std::string> decks() const;
    std::optional<StandInModel> model(const std::string& name) const;
    std::vector<std::string> model_names() const;
    std::map<std::string, std::string> media() const;  // file name -> bytes
    // The action of every request, in order ("" for an empty POST, "multi:a,b" for a batch).
    std::vector<std::string> requests() const;
    std::vector<std::string> browse_queries() const;

private:
    Json handle(const Json& request);      // one action in the add-on's reply form
    Json run(const std::string& action, const Json& params);  // throws std::runtime_error as Anki does
    std::int64_t create_note(const Json& note, bool check_only);
    const StandInModel* model_named(const std::string& name) const;

    Options options_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> decks_{"Default"};
    std::vector<StandInModel> models_;
    std::map<std::int64_t, StandInNote> notes_;
    std::map<std::string, std::string> media_;
    std::vector<std::int64_t> selected_;
    std::vector<std::string> requests_, browse_queries_;
    std::string cut_action_;
    std::int64_t next_id_ = 1700000000000;
};

}  // namespace vorn::test
