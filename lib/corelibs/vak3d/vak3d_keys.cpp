/*
 * Keeps the key definitions of a data set in three places: the entries n1, hdrkey, hdrtype and
 * hdrfmt of its header format file, the count and sizes in its own stream record, and a table in
 * memory. A writer calls vak_put_number_keys first and vak_put_key after it. A reader needs no
 * set-up: vak_get_number_keys loads count and sizes on the first request, and the byte layout
 * functions go through it. Names, types and formats come from the file's history or, for an
 * output, from the table. The extern "C" functions convert strings with explicit lengths and call
 * the same code.
 */
#include "vak3d_keys.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "vak3d_desc.h"
#include "vak_datapath.h"
#include "vak_hetch.h"
#include "vak_history.h"
#include "vak_start.h"
#include "vak_stream.h"
#include "vak_surface.h"

namespace {

// Every key takes 4 bytes, "scalar_float" and "scalar_int" alike.
constexpr int kKeyBytes = 4;
constexpr std::size_t kMaxKeyName = 254;
// Applies to the type and to the format alike.
constexpr std::size_t kMaxKeyWord = 31;
constexpr std::size_t kMaxKeyLine = 2044;

bool known_type(const std::string& type) {
    return type == "scalar_float" || type == "scalar_int";
}

// Name of the header format file of tag.
int header_file(const char* tag, std::string& hff) {
    hff.clear();
    return vak_get_header_format_tag(tag, hff);
}

// Builds an entry name from a stem and a key number, which counts from 1: "hdrtype" and 3 give
// "hdrtype3".
std::string numbered(const char* stem, int k) { return stem + std::to_string(k); }

// One key as vak_put_key defined it.
struct KeyDef {
    std::string name, type, fmt;
};

// The keys defined on each tag. A header format file being written (an
// output) cannot be read back, so its keys are answered from here.
struct KeysState {
    // The outer index is the tag of the data set, not the name of its header format file; the
    // inner one is the key number.
    std::map<std::string, std::map<int, KeyDef>> defined;
};

KeysState& state() {
    static KeysState s;
    return s;
}

// A part of the definition of key k of tag whose header format file is hff:
// its history entry stem<k>, or what vak_put_key gave for a file being written.
std::optional<std::string> key_part(const char* tag, const std::string& hff, const char* stem,
                                    std::string KeyDef::*part, int k) {
    streaminf* h = tag_info(hff.c_str(), TAG_IN);
    // These three entry types have a history to read, so the table is not consulted for them, even
    // when vak_put_key filled it in this run.
    if (h->entrytype == STREAMIN || h->entrytype == STREAMINOUT || h->entrytype == STREAMSCR)
        return vakdp::history_string(h, numbered(stem, k).c_str());
    // Indexing adds an empty table for a tag that has none, so a tag without definitions ends in
    // the same "absent" result as an unknown key number.
    const auto& keys = state().defined[tag];
    auto it = keys.find(k);
    if (it == keys.end()) return std::nullopt;
    return it->second.*part;
}

// Sizes of the keys below index (all keys for index n_key + 1).
int bytes_before(const streaminf* info, int index) {
    int sum = 0;
    // The second bound stops at the last known key. With three keys of 4 bytes, index 1 gives 0,
    // index 3 gives 8 and index 4 gives 12, the record length.
    for (int k = 1; k < index && k <= static_cast<int>(info->key_bytes.size()); ++k)
        sum += info->key_bytes[k - 1];
    return sum;
}

// Common body of the three definition getters. It does not check the index against the number of
// keys: an index without a definition gives -1. text is assigned only on success, which word_entry
// relies on to hand back the caller's own text.
int key_word(const char* stem, std::string KeyDef::*part, const char* tag, const int* key_index,
             std::string& text) {
    VAK_REQUIRE(key_index);
    std::string hff;
    if (int r = header_file(tag, hff); r != 0) return r;
    auto v = key_part(tag, hff, stem, part, *key_index);
    if (!v) return -1;
    text = *v;
    return 0;
}

}  // namespace

int vak_put_number_keys(const char* tag_history, const int* n_keys) {
    VAK_REQUIRE(tag_history && n_keys);
    vakstr_require_writable(tag_history, "vak_put_number_keys()", "the number of keys",
                            "the header format file");
    std::string hff;
    if (int r = header_file(tag_history, hff); r != 0) return r;
    // The bound keeps the record length inside an int: 536870911 keys of 4 bytes make 2147483644
    // bytes. Zero keys are accepted.
    if (*n_keys < 0 || *n_keys > INT_MAX / kKeyBytes)
        vakerr("vak_put_number_keys: invalid number of keys %d\n", *n_keys);
    // The record exists here, because header_file returns 1 for a tag without one.
    streaminf* info = tag_info(tag_history, TAG_INQUIRE);
    // Keys not yet defined take their 4 bytes already; defined ones keep theirs.
    info->key_bytes.resize(static_cast<std::size_t>(*n_keys), kKeyBytes);
    // Replaces the -1 that stands for "not known yet". From here on vak_put_key accepts keys, and
    // vak_get_number_keys answers from the record without reading the file. key_bytes must hold
    // exactly n_key elements whenever n_key is set.
    info->n_key = *n_keys;
    auxputch("n1", "d", n_keys, hff.c_str());
    return 0;
}

// Checks everything about the key before writing, so a refused definition reaches neither the file
// nor the table.
int vak_put_key(const char* tag_history, const char* key_name, const char* key_type,
                const char* key_fmt, const int* key_index) {
    VAK_REQUIRE(tag_history && key_name && key_type && key_fmt && key_index);
    streaminf* info = tag_info(tag_history, TAG_INQUIRE);
    if (!info) return 1;
    vakstr_require_writable(info, "vak_put_key()", "key " + std::to_string(*key_index),
                            "the header format file");
    const int k = *key_index;
    if (info->n_key == -1) vakerr("vak_put_key:must call vak_put_number_keys before vak_put_key\n");
    // Both ends are valid: with n_key 3, the numbers 1, 2 and 3 pass. This also keeps k - 1 inside
    // key_bytes below.
    if (k < 1 || k > info->n_key)
        vakerr("vak_put_key:invalid key number (outside 1 < key_index[%d] < n_key[%d])\n", k,
               info->n_key);
    if (!known_type(key_type))
        vakerr("put_key:Unrecognized key_type=%s keyname=%s \n", key_type, key_name);
    if (std::strlen(key_name) > kMaxKeyName || std::strlen(key_type) > kMaxKeyWord ||
        std::strlen(key_fmt) > kMaxKeyWord)
        vakerr("vak_put_key: key name, type or format of key %d too long\n", k);
    info->key_bytes[static_cast<std::size_t>(k - 1)] = kKeyBytes;
    std::string hff;
    if (int r = header_file(tag_history, hff); r != 0) return r;
    char line[kMaxKeyLine + 2];
    // One call writes three entries. The text stops after the name hdrfmt<k>, and auxputch then
    // takes it all as the entry name and key_fmt as its value. For key 2 it holds hdrkey2 and
    // hdrtype2 complete with their values, followed by the bare hdrfmt2.
    int len = std::snprintf(line, sizeof line, "\t hdrkey%d=\"%s\"    hdrtype%d=\"%s\"   hdrfmt%d",
                            k, key_name, k, key_type, k);
    // snprintf returns the length the full text needs, so a cut line is noticed here instead of
    // being written.
    if (len < 0 || static_cast<std::size_t>(len) > kMaxKeyLine)
        vakerr("vak_put_key: key line of key %d too long\n", k);
    auxputch(line, "s", key_fmt, hff.c_str());
    // Defining the same key number again replaces its definition in the table.
    state().defined[tag_history][k] = {key_name, key_type, key_fmt};
    return 0;
}

int vak_get_number_keys(const char* tag_history, int* n_keys) {
    VAK_REQUIRE(n_keys);
    std::string hff;
    // Asked for even when the count is already known, so a data set without a header format file
    // reports code 1 or 2 and a count of 0.
    if (int r = header_file(tag_history, hff); r != 0) {
        *n_keys = 0;
        return r;
    }
    streaminf* info = tag_info(tag_history, TAG_INQUIRE);
    if (info->n_key == -1) {
        // An output's count can come only from vak_put_number_keys; there is no earlier history to
        // take it from.
        if (info->entrytype == STREAMOUT)
            vakerr("get_number_keys:Can not get number of keys from STREAMOUT \n");
        int n = 0;
        if (auxpar("n1", "d", &n, hff.c_str(), 1) == 0)
            vakerr("\n vak_get_number_keys: Must specify n1 in %s\n", hff.c_str());
        // The record length must stay a 4-byte count.
        if (n < 0 || n > INT_MAX / kKeyBytes)
            vakerr("vak_get_number_keys: invalid number of keys %d in %s\n", n, hff.c_str());
        info->n_key = n;
        // Sizes start at 0 and are filled in as each type is accepted, so the loop must finish
        // before the layout can be used.
        info->key_bytes.assign(static_cast<std::size_t>(n), 0);
        streaminf* h = tag_info(hff.c_str(), TAG_IN);
        for (int k = 1; k <= n; ++k) {
            // Only the types are required at this point. A missing name or format shows up later,
            // as -1 from its getter or as a key that vak_get_key_index passes over.
            const std::string key = numbered("hdrtype", k);
            auto type = vakdp::history_string(h, key.c_str());
            if (!type)
                vakerr("\n vak_get_number_keys: Must specify %s in %s\n", key.c_str(),
                       hff.c_str());
            if (!known_type(*type)) {
                // Refused: read again (and refused again) by the next request.
                info->n_key = -1;
                info->key_bytes.clear();
                return -1;
            }
            info->key_bytes[static_cast<std::size_t>(k - 1)] = kKeyBytes;
        }
    }
    *n_keys = info->n_key;
    return 0;
}

// Searches in key order with an exact, case-sensitive comparison, so the lowest number wins when
// two keys share a name. When the name is not found, key_index is 0 and the result 3; when the
// count request fails, key_index is left alone.
int vak_get_key_index(const char* tag_history, const char* key_name, int* key_index) {
    VAK_REQUIRE(key_name && key_index);
    int count = 0;
    if (int r = vak_get_number_keys(tag_history, &count); r != 0) return r;
    *key_index = 0;
    std::string hff;
    if (int r = header_file(tag_history, hff); r != 0) return r;
    if (count < 0) return 3;
    for (int k = 1; k <= count; ++k) {
        auto name = key_part(tag_history, hff, "hdrkey", &KeyDef::name, k);
        if (name && *name == key_name) {
            *key_index = k;
            return 0;
        }
    }
    return 3;
}

// The stem serves a file that is read and the member pointer one that is written, so both must
// name the same part of the definition.
int vak_get_key_name(const char* tag_history, const int* key_index, std::string& text) {
    return key_word("hdrkey", &KeyDef::name, tag_history, key_index, text);
}
int vak_get_key_type(const char* tag_history, const int* key_index, std::string& text) {
    return key_word("hdrtype", &KeyDef::type, tag_history, key_index, text);
}
int vak_get_key_fmt(const char* tag_history, const int* key_index, std::string& text) {
    return key_word("hdrfmt", &KeyDef::fmt, tag_history, key_index, text);
}

int vak_get_key_first_byte(const char* tag_history, const int* key_index, int* key_byte) {
    VAK_REQUIRE(key_index && key_byte);
    int count = 0;
    // Must come before bytes_before: this request fills key_bytes when the record has not been
    // loaded yet.
    if (int r = vak_get_number_keys(tag_history, &count); r != 0) return r;
    // One past the last key is allowed, because callers take a key's size as the distance to the
    // next key. With 3 keys, index 4 gives 12, which makes the last key 12 - 8 = 4 bytes long.
    if (*key_index > count + 1) vakerr("\n vak_get_key_first_byte key_index > n_keys");
    *key_byte = bytes_before(tag_info(tag_history, TAG_INQUIRE), *key_index);
    return 0;
}

int vak_get_header_bytes(const char* tag_history, int* n_bytes) {
    VAK_REQUIRE(n_bytes);
    int count = 0;
    // The sum up to count + 1 covers all keys: 5 keys give 20 bytes, no keys give 0.
    if (int r = vak_get_number_keys(tag_history, &count); r != 0) return r;
    *n_bytes = bytes_before(tag_info(tag_history, TAG_INQUIRE), count + 1);
    return 0;
}

// ---- second calling surface ---------------------------------------------

using vak_surface::StringIn;
using vak_surface::StringInOut;

namespace {

// Runs one of the definition getters for a caller whose text has a fixed length ltext.
int word_entry(int (*fn)(const char*, const int*, std::string&), const char* tag,
               const int* key_index, char* text, std::uint32_t ltag, std::uint32_t ltext) {
    StringIn t(tag, ltag);
    StringInOut out(text, ltext);
    // Starts from the caller's text, so that a getter that fails and leaves value alone returns
    // that text.
    std::string value(out.work());
    int r = fn(t.get(), key_index, value);
    // A definition that is too long is fatal rather than cut; one of exactly ltext characters
    // still fits. The check is limited to success, since otherwise value is the caller's own text.
    if (r == 0 && value.size() > ltext)
        vakerr("%s of key %d does not fit %u characters\n", value.c_str(), *key_index,
               static_cast<unsigned>(ltext));
    // Written back whatever the result: on failure the caller's text, trimmed.
    out.set(value);
    out.write_back();
    return r;
}

}  // namespace

extern "C" {

// The entries come in pairs: the name with one underscore converts the strings, the one with two
// passes its arguments on unchanged.
int vak_put_number_keys_(const char* tag, const int* n_keys, std::uint32_t ltag) {
    StringIn t(tag, ltag);
    return vak_put_number_keys(t.get(), n_keys);
}
int vak_put_number_keys__(const char* tag, const int* n_keys, std::uint32_t ltag) {
    return vak_put_number_keys_(tag, n_keys, ltag);
}
int vak_get_number_keys_(const char* tag, int* n_keys, std::uint32_t ltag) {
    StringIn t(tag, ltag);
    return vak_get_number_keys(t.get(), n_keys);
}
int vak_get_number_keys__(const char* tag, int* n_keys, std::uint32_t ltag) {
    return vak_get_number_keys_(tag, n_keys, ltag);
}
// The lengths follow all other arguments, in the order of the strings they belong to: tag, name,
// type, format.
int vak_put_key_(const char* tag, const char* key_name, const char* key_type, const char* key_fmt,
                 const int* key_index, std::uint32_t ltag, std::uint32_t lname,
                 std::uint32_t ltype, std::uint32_t lfmt) {
    StringIn t(tag, ltag), n(key_name, lname), ty(key_type, ltype), f(key_fmt, lfmt);
    return vak_put_key(t.get(), n.get(), ty.get(), f.get(), key_index);
}
int vak_put_key__(const char* tag, const char* key_name, const char* key_type,
                  const char* key_fmt, const int* key_index, std::uint32_t ltag,
                  std::uint32_t lname, std::uint32_t ltype, std::uint32_t lfmt) {
    return vak_put_key_(tag, key_name, key_type, key_fmt, key_index, ltag, lname, ltype, lfmt);
}
int vak_get_key_index_(const char* tag, const char* key_name, int* key_index, std::uint32_t ltag,
                       std::uint32_t lname) {
    StringIn t(tag, ltag), n(key_name, lname);
    return vak_get_key_index(t.get(), n.get(), key_index);
}
int vak_get_key_index__(const char* tag, const char* key_name, int* key_index,
                        std::uint32_t ltag, std::uint32_t lname) {
    return vak_get_key_index_(tag, key_name, key_index, ltag, lname);
}
// Here ltext is the room in text, an output, while ltag is the length of an input.
int vak_get_key_name_(const char* tag, const int* key_index, char* text, std::uint32_t ltag,
                      std::uint32_t ltext) {
    return word_entry(vak_get_key_name, tag, key_index, text, ltag, ltext);
}
int vak_get_key_name__(const char* tag, const int* key_index, char* text, std::uint32_t ltag,
                       std::uint32_t ltext) {
    return vak_get_key_name_(tag, key_index, text, ltag, ltext);
}
int vak_get_key_type_(const char* tag, const int* key_index, char* text, std::uint32_t ltag,
                      std::uint32_t ltext) {
    return word_entry(vak_get_key_type, tag, key_index, text, ltag, ltext);
}
int vak_get_key_type__(const char* tag, const int* key_index, char* text, std::uint32_t ltag,
                       std::uint32_t ltext) {
    return vak_get_key_type_(tag, key_index, text, ltag, ltext);
}
int vak_get_key_fmt_(const char* tag, const int* key_index, char* text, std::uint32_t ltag,
                     std::uint32_t ltext) {
    return word_entry(vak_get_key_fmt, tag, key_index, text, ltag, ltext);
}
int vak_get_key_fmt__(const char* tag, const int* key_index, char* text, std::uint32_t ltag,
                      std::uint32_t ltext) {
    return vak_get_key_fmt_(tag, key_index, text, ltag, ltext);
}
// The result is a number, so only the tag needs converting and word_entry is not involved.
int vak_get_key_first_byte_(const char* tag, const int* key_index, int* key_byte,
                            std::uint32_t ltag) {
    StringIn t(tag, ltag);
    return vak_get_key_first_byte(t.get(), key_index, key_byte);
}
int vak_get_key_first_byte__(const char* tag, const int* key_index, int* key_byte,
                             std::uint32_t ltag) {
    return vak_get_key_first_byte_(tag, key_index, key_byte, ltag);
}
int vak_get_header_bytes_(const char* tag, int* n_bytes, std::uint32_t ltag) {
    StringIn t(tag, ltag);
    return vak_get_header_bytes(t.get(), n_bytes);
}
int vak_get_header_bytes__(const char* tag, int* n_bytes, std::uint32_t ltag) {
    return vak_get_header_bytes_(tag, n_bytes, ltag);
}

}  // extern "C"
