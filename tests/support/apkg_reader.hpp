#pragma once
// Opens an Anki package the way Anki does: unzips it (checking every member's CRC), opens
// collection.anki2 with SQLite and parses every JSON column of the collection row.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vorn/base/json.hpp"

namespace vorn::test {

struct NoteRow {
    std::int64_t id = 0;
    std::string guid;
    std::int64_t mid = 0;
    std::int64_t mod = 0;
    std::int64_t usn = 0;
    std::string tags;
    std::vector<std::string> fields;  // flds split at U+001F
    std::string sfld;
    std::int64_t csum = 0;
    std::int64_t flags = 0;
    std::string data;
};

struct CardRow {
    std::int64_t id = 0, nid = 0, did = 0, ord = 0, mod = 0, usn = 0, type = 0, queue = 0, due = 0;
    std::int64_t ivl = 0, factor = 0, reps = 0, lapses = 0, left = 0, odue = 0, odid = 0, flags = 0;
    std::string data;
};

struct OpenedPackage {
    std::map<std::string, std::string> members;  // member name -> bytes
    std::map<std::string, int> methods;          // member name -> ZIP compression method
    std::int64_t col_rows = 0;
    std::int64_t ver = 0;
    Json conf, models, decks, dconf, tags;
    std::vector<NoteRow> notes;  // in id order
    std::vector<CardRow> cards;  // in id order
    Json media_map;              // "0" -> file name
    std::map<std::string, std::string> media;  // file name -> bytes, through the media map

    const Json& model(std::int64_t id) const { return models.at(std::to_string(id)); }
    std::vector<CardRow> cards_of(std::int64_t nid) const;
    const NoteRow& note_by_guid(const std::string& guid) const;
};

OpenedPackage open_package(const std::filesystem::path& apkg);

// Field names of a note type object of col.models, in "ord" order.
std::vector<std::string> field_names(const Json& model);

}  // namespace vorn::test

namespace vorn::test {

// Checks what Anki requires of every package (one col row of version 11, the keys of every note
// type, field, template, deck and deck config, notes of usn -1 whose field count matches their note
// type, cards pointing at existing notes and decks, and a media map whose every entry has a member
// and a plain file name). Reports failures through GoogleTest.
void expect_anki_shape(const OpenedPackage& p);

}  // namespace vorn::test
