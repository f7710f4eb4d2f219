// What a scalar's text means to the reply decoder: the kind of value a plain
// scalar stands for, the check of an explicit tag against the text, tags in
// their short form, and the contents of a !!binary scalar.
//
// The decoder only ever stores text, so none of this changes what a field
// receives; it decides whether a value is null, whether a tag is honoured,
// and what a mismatch is called in an error message.
#ifndef SSLPULL_YAML_SCALAR_H_
#define SSLPULL_YAML_SCALAR_H_

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

// Long forms of the tags the decoder knows, as libyaml hands them over once
// it has expanded the "!!" handle.
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view kTimestampTag = "tag:yaml.org,2002:timestamp";
inline constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
inline constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// The kind an unquoted scalar's text stands for, in short form: "!!null",
// "!!bool", "!!int", "!!float", "!!timestamp" or "!!str". Dates count as
// "!!timestamp" only when `dates` is set; otherwise a date is just text
// ("!!str"), which is how an explicit tag other than !!timestamp sees it.
std::string_view plainScalarKind(std::string_view text, bool dates = true);

// "tag:yaml.org,2002:x" reads "!!x"; any other tag is shown whole.
std::string shortTag(std::string_view tag);

// How a scalar is to be stored.
enum class ScalarUse {
  kText,    // its text, exactly as libyaml delivered it
  kNull,    // nothing: an empty text field, or an emptied record
  kBinary,  // the bytes its base64 text decodes to
};

// Works out how a scalar is stored. `tag` is its explicit tag in long form, or
// empty when it has none; `implicit` is libyaml's plain_implicit flag (an
// untagged plain scalar, or one tagged with the bare "!"). A tag naming a
// kind (!!null, !!bool, !!int, !!float, !!timestamp) must agree with what the
// text reads as, an integer also passing for a float; on disagreement this
// returns the error "cannot decode K `TEXT` as a T" (errnum 0; TEXT as
// escapeControls shows it) and *use is to
// be ignored.
std::optional<Error> resolveScalar(std::string_view tag, bool implicit, std::string_view text,
                                   ScalarUse* use);

// The name a scalar other than an untagged plain one goes by in a mismatch
// message: its explicit tag in short form, or "!!str" for an untagged quoted
// or block scalar, which is text whatever it holds. (An untagged plain scalar
// goes by plainScalarKind of its text.)
std::string scalarKindName(std::string_view tag);

// Decodes standard, padded base64, skipping carriage returns and line feeds
// wherever they stand (a long value is usually wrapped). Any other character
// outside the alphabet, a missing or misplaced "=", or a last group cut short
// makes it fail; *out is then unspecified.
bool decodeBase64(std::string_view text, std::string* out);

#endif  // SSLPULL_YAML_SCALAR_H_
