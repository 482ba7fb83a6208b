/*
 * Turns a JSON description into a PackagePlan in which ids are resolved to vector positions and
 * omitted values have their defaults. parseDescription reads the root object and runs the section
 * parsers in dependency order: credentials, items with their resources, packs, folders and albums,
 * snapshots, then commits and heads. The parsers append to the one plan and share LabelIndex
 * objects, which translate an id into the position that the entry has in its plan vector. A later
 * section can therefore refer only to labels that an earlier step has registered. Every JSON
 * object is read through an ObjectReader, and a refused value ends the parse with an exception
 * that carries its path.
 */
#include "test_package_description.h"

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCore/hex.h"
#include "VorlakenCore/passphrase_creation_policy.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"
#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"
#include "VorlakenTestKit/test_package.h"

namespace vorlaken::testkit::detail {

namespace {

using nlohmann::json;

// Base of the derived times: by default, item i is dated createdAt + 60,000 * i and snapshot i is
// dated createdAt + 3,600,000 * (i + 1).
constexpr std::int64_t defaultCreatedAt = 1'700'000'000'000;
constexpr std::int64_t itemSpacingMilliseconds = 60'000;
constexpr std::int64_t snapshotSpacingMilliseconds = 3'600'000;
// Serves as both the default and the upper bound of sectionRecordLimit. The error text in
// parseDescription spells out 4096 by hand, so the two have to change together.
constexpr std::uint64_t maximumSectionRecordCount = 4'096;

// Being noreturn, this can end a function that returns a value, as signedInteger and
// enumerationNamed do, without a dummy return after it.
[[noreturn]] void fail(const std::string& path, const std::string& message) {
  throw TestPackageDescriptionError(path + ": " + message);
}

// One JSON object of the description: refuses keys it does not know and names every value by its
// path in errors.
class ObjectReader {
 public:
  // Keys are checked on construction, so a misspelt optional key is an error instead of silently
  // giving the default. A new key has to be added to the caller's list as well as read. The list
  // is used only inside the constructor and is not kept.
  ObjectReader(const json& value, std::string path, std::initializer_list<std::string_view> keys)
      : value_(value), path_(std::move(path)) {
    // Has to come before the key loop: items() also iterates over arrays, where it would hand out
    // indices as keys.
    if (!value_.is_object()) {
      fail(path_, "expected an object");
    }
    for (const auto& [key, member] : value_.items()) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        fail(pathOf(key), "unknown key");
      }
    }
  }

  const std::string& path() const noexcept { return path_; }
  std::string pathOf(std::string_view key) const { return path_ + "." + std::string(key); }
  // A key whose value is null counts as present, so null reaches the type checks and is refused;
  // it does not select the default.
  bool has(std::string_view key) const { return value_.contains(key); }
  // Checks neither presence nor type. Callers test has() first, because at() on a missing key
  // throws the JSON library's own exception, without the path.
  const json& member(std::string_view key) const { return value_.at(key); }

  std::string text(std::string_view key) const {
    const json& value = required(key);
    if (!value.is_string()) {
      fail(pathOf(key), "expected text");
    }
    return value.get<std::string>();
  }

  // The fallback applies only to an absent key; a present value of the wrong type still fails. The
  // other getters that take a fallback behave the same way.
  std::string text(std::string_view key, std::string fallback) const {
    return has(key) ? text(key) : std::move(fallback);
  }

  std::optional<std::string> optionalText(std::string_view key) const {
    return has(key) ? std::optional<std::string>(text(key)) : std::nullopt;
  }

  // The JSON parser stores non-negative integers as unsigned and negative ones as signed, so both
  // forms need a branch: -5 takes the first and 5 the second. 9223372036854775808, one above
  // INT64_MAX, passes neither and is refused, as is 1.0, which is stored as floating point.
  std::int64_t signedInteger(std::string_view key) const {
    const json& value = required(key);
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    fail(pathOf(key), "expected a signed 64-bit integer");
  }

  std::int64_t signedInteger(std::string_view key, std::int64_t fallback) const {
    return has(key) ? signedInteger(key) : fallback;
  }

  std::optional<std::int64_t> optionalSignedInteger(std::string_view key) const {
    return has(key) ? std::optional<std::int64_t>(signedInteger(key)) : std::nullopt;
  }

  // Relies on the stored number type. Parsed text gives an unsigned value for 5, but a json value
  // built in C++ from a signed int is stored as signed and refused even when positive, so such
  // code has to pass an unsigned type.
  std::uint64_t unsignedInteger(std::string_view key) const {
    const json& value = required(key);
    if (value.is_number_unsigned()) {
      return value.get<std::uint64_t>();
    }
    fail(pathOf(key), "expected an unsigned integer");
  }

  std::uint64_t unsignedInteger(std::string_view key, std::uint64_t fallback) const {
    return has(key) ? unsignedInteger(key) : fallback;
  }

  std::optional<std::uint64_t> optionalUnsignedInteger(std::string_view key) const {
    return has(key) ? std::optional<std::uint64_t>(unsignedInteger(key)) : std::nullopt;
  }

  bool boolean(std::string_view key, bool fallback) const {
    if (!has(key)) {
      return fallback;
    }
    const json& value = member(key);
    if (!value.is_boolean()) {
      fail(pathOf(key), "expected true or false");
    }
    return value.get<bool>();
  }

  // Integers are accepted too and converted, so 3 gives 3.0.
  std::optional<double> optionalNumber(std::string_view key) const {
    if (!has(key)) {
      return std::nullopt;
    }
    const json& value = member(key);
    if (!value.is_number()) {
      fail(pathOf(key), "expected a number");
    }
    return value.get<double>();
  }

  // The array at `key`; an empty array when absent.
  const json& array(std::string_view key) const {
    // Static because the function returns a reference, which has to stay valid after the call when
    // the key is absent.
    static const json empty = json::array();
    if (!has(key)) {
      return empty;
    }
    const json& value = member(key);
    if (!value.is_array()) {
      fail(pathOf(key), "expected an array");
    }
    return value;
  }

 private:
  // Gives a missing key its own message with the path before any type check runs.
  const json& required(std::string_view key) const {
    if (!has(key)) {
      fail(pathOf(key), "missing");
    }
    return member(key);
  }

  // A reference, not a copy: the JSON value has to outlive the reader, as do the references that
  // member() and array() return into it.
  const json& value_;
  std::string path_;
};

// Indices count from zero, so the third entry of description.items is reported as
// description.items[2].
std::string elementPath(const std::string& arrayPath, std::size_t index) {
  return arrayPath + "[" + std::to_string(index) + "]";
}

// Linear search with an exact, case-sensitive comparison. A name that is not in the table throws,
// so defaults have to be chosen by the caller before it gets here.
template <typename Enumeration, std::size_t count>
Enumeration enumerationNamed(
    const std::array<std::pair<std::string_view, Enumeration>, count>& table,
    const std::string& name, const std::string& path) {
  for (const auto& [text, value] : table) {
    if (text == name) {
      return value;
    }
  }
  fail(path, "unknown value \"" + name + "\"");
}

// The names in this and the following tables are the spellings a description may use. The array
// size is written out: too small a number does not compile, while too large a one leaves entries
// with an empty name that would match empty text.
constexpr std::array<std::pair<std::string_view, VorlakenBackupMediaKindV1>, 3> mediaKinds{{
    {"photo", VorlakenBackupMediaKindV1::photo},
    {"video", VorlakenBackupMediaKindV1::video},
    {"livePhoto", VorlakenBackupMediaKindV1::livePhoto},
}};

constexpr std::array<std::pair<std::string_view, VorlakenBackupMediaDateSourceV1>, 5> dateSources{{
    {"photos", VorlakenBackupMediaDateSourceV1::photos},
    {"embedded", VorlakenBackupMediaDateSourceV1::embedded},
    {"file", VorlakenBackupMediaDateSourceV1::file},
    {"imported", VorlakenBackupMediaDateSourceV1::imported},
    {"camera", VorlakenBackupMediaDateSourceV1::camera},
}};

constexpr std::array<std::pair<std::string_view, VorlakenBackupMediaSourceTypeV1>, 5> sourceTypes{{
    {"photos", VorlakenBackupMediaSourceTypeV1::photos},
    {"files", VorlakenBackupMediaSourceTypeV1::files},
    {"shareExtension", VorlakenBackupMediaSourceTypeV1::shareExtension},
    {"privateCamera", VorlakenBackupMediaSourceTypeV1::privateCamera},
    {"restore", VorlakenBackupMediaSourceTypeV1::restore},
}};

constexpr std::array<std::pair<std::string_view, VorlakenBackupMediaResourceRoleV1>, 4> roles{{
    {"primary", VorlakenBackupMediaResourceRoleV1::primary},
    {"pairedVideo", VorlakenBackupMediaResourceRoleV1::pairedVideo},
    {"original", VorlakenBackupMediaResourceRoleV1::original},
    {"rendered", VorlakenBackupMediaResourceRoleV1::rendered},
}};

constexpr std::array<std::pair<std::string_view, VorlakenBackupAlbumSortModeV1>, 5> sortModes{{
    {"manual", VorlakenBackupAlbumSortModeV1::manual},
    {"displayDateAscending", VorlakenBackupAlbumSortModeV1::displayDateAscending},
    {"displayDateDescending", VorlakenBackupAlbumSortModeV1::displayDateDescending},
    {"importDateAscending", VorlakenBackupAlbumSortModeV1::importDateAscending},
    {"importDateDescending", VorlakenBackupAlbumSortModeV1::importDateDescending},
}};

constexpr std::array<std::pair<std::string_view, ResourceStorage>, 2> storages{{
    {"pack", ResourceStorage::pack},
    {"chunks", ResourceStorage::chunks},
}};

std::vector<std::uint8_t> bytesFromHex(const std::string& text, const std::string& path) {
  // Tested before decoding so that an odd digit count gets its own message: "abc" fails here,
  // while "zz" passes on to the decoder.
  if (text.size() % 2 != 0) {
    fail(path, "expected an even number of hexadecimal digits");
  }
  auto bytes = decodeHex(text);
  if (!bytes) {
    fail(path, "expected hexadecimal digits");
  }
  // The explicit move is needed because the vector sits inside the optional; without it the return
  // would copy the bytes.
  return std::move(*bytes);
}

// Labels of one kind, unique, mapped to their positions.
class LabelIndex {
 public:
  // The kind is used only to word errors, as in: no album has the id "x".
  explicit LabelIndex(std::string kind) : kind_(std::move(kind)) {}

  // The position has to be the index the entry has in its plan vector, since find() hands it out
  // as such. Callers keep to this by registering and appending exactly one entry per loop step.
  // emplace leaves an existing label untouched, and its false result is what reveals the
  // duplicate.
  void add(const std::string& label, std::size_t position, const std::string& path) {
    if (label.empty()) {
      fail(path, "an id may not be empty");
    }
    if (!positions_.emplace(label, position).second) {
      fail(path, "a second " + kind_ + " with the id \"" + label + "\"");
    }
  }

  // Knows only what has been added so far, so the moment of the call decides whether forward
  // references resolve. Folder parents are looked up after all folders are in; commit parents
  // while the index is still growing.
  std::size_t find(const std::string& label, const std::string& path) const {
    const auto found = positions_.find(label);
    if (found == positions_.end()) {
      fail(path, "no " + kind_ + " has the id \"" + label + "\"");
    }
    return found->second;
  }

  bool contains(const std::string& label) const { return positions_.contains(label); }

 private:
  std::string kind_;
  std::map<std::string, std::size_t> positions_;
};

// A list of labels of one kind; every label once.
std::vector<std::size_t> labelList(const json& array, const std::string& path,
                                   const LabelIndex& index) {
  // Some callers pass the result of ObjectReader::member, which has not been checked for its type,
  // so the check is made here.
  if (!array.is_array()) {
    fail(path, "expected an array");
  }
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < array.size(); ++i) {
    const std::string elementAt = elementPath(path, i);
    if (!array[i].is_string()) {
      fail(elementAt, "expected an id");
    }
    const std::size_t position = index.find(array[i].get<std::string>(), elementAt);
    // Labels are unique within an index, so equal positions mean the same label was repeated. The
    // result keeps the order of the JSON array.
    if (std::find(positions.begin(), positions.end(), position) != positions.end()) {
      fail(elementAt, "listed twice");
    }
    positions.push_back(position);
  }
  return positions;
}

// Stands for "everything" where a snapshot leaves a list out: a count of 3 gives 0, 1, 2, and a
// count of 0 gives an empty list.
std::vector<std::size_t> allPositions(std::size_t count) {
  std::vector<std::size_t> positions(count);
  for (std::size_t i = 0; i < count; ++i) {
    positions[i] = i;
  }
  return positions;
}

// recoveryKey has three forms: true asks for a key without fixing its entropy, 64 hexadecimal
// digits ask for a key with exactly that entropy, and false is the same as leaving it out. A
// passphrase and a recovery key may be given together.
void parseCredentials(const ObjectReader& root, PackagePlan& plan) {
  if (root.has("passphrase")) {
    const std::string passphrase = root.text("passphrase");
    // Refused here, before anything is written, rather than by the envelope's sealer half-way
    // through the package.
    if (!VorlakenPassphraseCreationPolicy::accepts(
            passphrase, VorlakenBackupPassphrasePolicyV1::minimumCharacterCount,
            VorlakenBackupPassphrasePolicyV1::minimumWordCount)) {
      fail(root.pathOf("passphrase"), "the passphrase creation policy refuses this passphrase");
    }
    // Takes the bytes of the string as they are stored, without a terminating null.
    plan.passphrase = makeSecretBytes(
        std::span(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()));
  }
  if (root.has("recoveryKey")) {
    const json& value = root.member("recoveryKey");
    if (value.is_boolean()) {
      plan.hasRecoveryKey = value.get<bool>();
    } else if (value.is_string()) {
      std::vector<std::uint8_t> entropy =
          bytesFromHex(value.get<std::string>(), root.pathOf("recoveryKey"));
      // The span built below has a fixed length of 32 and does not check it, so a shorter vector
      // has to be refused first. 64 digits decode to 32 bytes.
      if (entropy.size() != SecretKey32::byteCount) {
        fail(root.pathOf("recoveryKey"), "expected 64 hexadecimal digits");
      }
      plan.hasRecoveryKey = true;
      plan.recoveryKeyEntropy.emplace(std::span<const std::uint8_t, 32>(entropy.data(), 32));
      // Has to stay after the emplace, which builds the key from these bytes.
      VorlakenSecureMemory::wipe(entropy);
    } else {
      fail(root.pathOf("recoveryKey"), "expected true, false or 64 hexadecimal digits");
    }
  }
  // Tests hasRecoveryKey and not the presence of the key, so a description with "recoveryKey":
  // false and no passphrase is refused.
  if (!plan.passphrase && !plan.hasRecoveryKey) {
    fail(root.path(), "a passphrase or a recovery key is required");
  }
}

void parseResource(const json& value, const std::string& path, std::size_t itemPosition,
                   std::size_t positionInItem, PackagePlan& plan,
                   std::vector<std::optional<std::string>>& packLabels) {
  const ObjectReader resource(value, path,
                              {"id", "role", "type", "size", "content", "contentHex", "pixelWidth",
                               "pixelHeight", "durationSeconds", "storage", "pack", "chunkSize"});
  // The reference stays valid because this function appends to plan.resources and never to
  // plan.items.
  const ItemPlan& item = plan.items[itemPosition];
  ResourcePlan result;
  // The second resource of item "a" becomes "a#1". An explicit id elsewhere may spell the same
  // text; the caller's resourceIndex.add then refuses the duplicate.
  result.id = resource.text("id", item.id + "#" + std::to_string(positionInItem));
  result.item = itemPosition;
  // The position alone gives only primary or original, so the second resource of a live photo has
  // to name the role pairedVideo itself.
  result.role = positionInItem == 0 ? VorlakenBackupMediaResourceRoleV1::primary
                                    : VorlakenBackupMediaResourceRoleV1::original;
  if (resource.has("role")) {
    result.role = enumerationNamed(roles, resource.text("role"), resource.pathOf("role"));
  }
  // Looks at the final role as well as the kind: in a livePhoto item the pairedVideo resource
  // defaults to the movie type while the primary one defaults to JPEG. It therefore has to follow
  // the role override above.
  const bool isVideo = item.kind == VorlakenBackupMediaKindV1::video ||
                       result.role == VorlakenBackupMediaResourceRoleV1::pairedVideo;
  result.uniformType = resource.text("type", isVideo ? "com.apple.quicktime-movie" : "public.jpeg");

  // Adds up the presence flags: 0 means no source was given, and 2 or 3 that several compete. Both
  // are errors.
  const int contentSources = static_cast<int>(resource.has("size")) +
                             static_cast<int>(resource.has("content")) +
                             static_cast<int>(resource.has("contentHex"));
  if (contentSources != 1) {
    fail(path, "exactly one of size, content and contentHex is required");
  }
  if (resource.has("size")) {
    // Leaves content unset, which marks the bytes as still to be generated; the other two forms
    // set content and take the size from it.
    result.byteCount = resource.unsignedInteger("size");
  } else {
    std::vector<std::uint8_t> content;
    if (resource.has("content")) {
      const std::string text = resource.text("content");
      content.assign(text.begin(), text.end());
    } else {
      content = bytesFromHex(resource.text("contentHex"), resource.pathOf("contentHex"));
    }
    result.byteCount = content.size();
    result.content = std::move(content);
  }
  // Comes after the forms have merged, so it catches "size": 0 as well as an empty content string.
  if (result.byteCount == 0) {
    fail(path, "a resource holds at least one byte");
  }
  result.pixelWidth = resource.optionalUnsignedInteger("pixelWidth");
  result.pixelHeight = resource.optionalUnsignedInteger("pixelHeight");
  if (const std::optional<double> duration = resource.optionalNumber("durationSeconds")) {
    // Keeps the exact bit pattern of the double instead of a rounded number: 1.5 becomes
    // 0x3FF8000000000000.
    result.durationIEEE754Bits = std::bit_cast<std::uint64_t>(*duration);
  }

  // A resource of exactly the maximum packed size still goes into a pack; one byte more moves it
  // to chunks. An explicit storage overrides this in both directions, so a small resource can be
  // chunked and a large one packed.
  result.storage =
      result.byteCount <= VorlakenBackupFormatV1::maximumPackedResourcePlaintextByteCount
          ? ResourceStorage::pack
          : ResourceStorage::chunks;
  if (resource.has("storage")) {
    result.storage =
        enumerationNamed(storages, resource.text("storage"), resource.pathOf("storage"));
  }
  std::optional<std::string> packLabel = resource.optionalText("pack");
  // Tests the final storage, not the key. A resource above the packed limit that names a pack but
  // no storage has defaulted to chunks and fails here; it has to say "storage": "pack" too.
  if (packLabel && result.storage != ResourceStorage::pack) {
    fail(resource.pathOf("pack"), "only a resource stored in a pack names one");
  }
  result.chunkByteCount = resource.unsignedInteger(
      "chunkSize", VorlakenBackupFormatV1::maximumStandaloneChunkPlaintextByteCount);
  // Packed resources also receive the default chunk size, so the value cannot show whether one was
  // requested; the presence of the key does.
  if (resource.has("chunkSize") && result.storage != ResourceStorage::chunks) {
    fail(resource.pathOf("chunkSize"), "only a resource stored in chunks has a chunk size");
  }
  if (result.chunkByteCount == 0) {
    fail(resource.pathOf("chunkSize"), "a chunk holds at least one byte");
  }
  plan.resources.push_back(std::move(result));
  packLabels.push_back(std::move(packLabel));
}

// Needs plan.createdAt to be set, as the default dates are counted from it. Resources of all items
// go into one flat plan.resources, and each item keeps the positions of its own.
void parseItems(const ObjectReader& root, PackagePlan& plan, LabelIndex& itemIndex,
                LabelIndex& resourceIndex, std::vector<std::optional<std::string>>& packLabels) {
  const json& items = root.array("items");
  const std::string itemsPath = root.pathOf("items");
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string path = elementPath(itemsPath, i);
    const ObjectReader item(
        items[i], path,
        {"id", "kind", "originalFilename", "displayDate", "timeZoneSeconds", "dateSource",
         "importDate", "favorite", "trashDate", "sourceType", "resources"});
    ItemPlan result;
    result.id = item.text("id");
    itemIndex.add(result.id, i, item.pathOf("id"));
    if (item.has("kind")) {
      result.kind = enumerationNamed(mediaKinds, item.text("kind"), item.pathOf("kind"));
    }
    result.originalFilename = item.text("originalFilename", result.id);
    // Spaces undated items a minute apart in listed order: with the default createdAt, the third
    // item (i = 2) gets 1,700,000,120,000.
    result.displayDate = item.signedInteger(
        "displayDate", plan.createdAt + itemSpacingMilliseconds * static_cast<std::int64_t>(i));
    result.timeZoneSeconds = item.optionalSignedInteger("timeZoneSeconds");
    if (item.has("dateSource")) {
      result.dateSource =
          enumerationNamed(dateSources, item.text("dateSource"), item.pathOf("dateSource"));
    }
    // Falls back to the display date, so it has to be read after it.
    result.importDate = item.signedInteger("importDate", result.displayDate);
    result.favorite = item.boolean("favorite", false);
    result.trashDate = item.optionalSignedInteger("trashDate");
    if (item.has("sourceType")) {
      result.sourceType =
          enumerationNamed(sourceTypes, item.text("sourceType"), item.pathOf("sourceType"));
    }
    // The item is stored before its resources are parsed because parseResource reads
    // plan.items[i]. From here on result is moved from, and the resource positions have to be
    // added through the plan.
    plan.items.push_back(std::move(result));

    const json& resources = item.array("resources");
    // array() yields an empty array for a missing key, so leaving resources out and giving an
    // empty list end in the same error.
    if (resources.empty() ||
        resources.size() > VorlakenBackupMediaItemRecordV1::maximumResourceCount) {
      fail(item.pathOf("resources"),
           "expected 1 to " +
               std::to_string(VorlakenBackupMediaItemRecordV1::maximumResourceCount) +
               " resources");
    }
    for (std::size_t r = 0; r < resources.size(); ++r) {
      const std::string resourcePath = elementPath(item.pathOf("resources"), r);
      parseResource(resources[r], resourcePath, i, r, plan, packLabels);
      // The position counts across the whole plan, unlike r: if the first item has two resources,
      // the first resource of the second item has r = 0 but position 2.
      const std::size_t position = plan.resources.size() - 1;
      resourceIndex.add(plan.resources.back().id, position, resourcePath);
      plan.items[i].resources.push_back(position);
    }
  }
}

// Named packs keep their labels; the others are filled in description order within the pack
// limits. Packs are numbered in order of their first resource.
void assignPacks(PackagePlan& plan, const std::vector<std::optional<std::string>>& packLabels) {
  // Named and automatic packs share plan.packs and so one numbering. The limits are applied to
  // automatic packs only; a named pack takes every resource that asks for it.
  std::map<std::string, std::size_t> namedPacks;
  std::optional<std::size_t> automaticPack;
  std::uint64_t automaticPackBytes = 0;
  std::size_t automaticPackCount = 0;
  for (std::size_t r = 0; r < plan.resources.size(); ++r) {
    ResourcePlan& resource = plan.resources[r];
    if (resource.storage != ResourceStorage::pack) {
      continue;
    }
    if (packLabels[r]) {
      // Offers the next free index before the pack exists. If the label is new, the push below
      // makes that index true; if it is known, emplace returns the earlier index and the offered
      // one is dropped.
      auto [found, inserted] = namedPacks.emplace(*packLabels[r], plan.packs.size());
      if (inserted) {
        plan.packs.push_back(PackPlan{*packLabels[r], {}});
      }
      resource.pack = found->second;
    } else {
      // Reaching the byte limit exactly still fits. With a limit of 100 bytes, sizes 60, 50 and 30
      // would give one pack of 60 and one of 80, since 110 is too much and an earlier pack is
      // never reopened. A named pack in between does not close the current automatic one. A
      // resource that alone exceeds the limit still gets a pack, because a new one accepts its
      // first resource unconditionally.
      const bool full =
          automaticPack && (plan.packs[*automaticPack].resources.size() ==
                                VorlakenBackupFormatV1::maximumSegmentResourceCount ||
                            automaticPackBytes + resource.byteCount >
                                VorlakenBackupFormatV1::maximumSegmentPlaintextByteCount);
      if (!automaticPack || full) {
        automaticPack = plan.packs.size();
        automaticPackBytes = 0;
        ++automaticPackCount;
        plan.packs.push_back(
            PackPlan{"(automatic " + std::to_string(automaticPackCount) + ")", {}});
      }
      automaticPackBytes += resource.byteCount;
      resource.pack = *automaticPack;
    }
    // Records the link in the other direction too: resource.pack and the pack's list have to
    // agree. The loop order makes the list follow description order.
    plan.packs[resource.pack].resources.push_back(r);
  }
}

// Needs the finished itemIndex for covers and album contents. Albums come after the folder loops
// because they look up their folder by label.
void parseFoldersAndAlbums(const ObjectReader& root, PackagePlan& plan, LabelIndex& folderIndex,
                           LabelIndex& albumIndex, const LabelIndex& itemIndex) {
  const json& folders = root.array("folders");
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const ObjectReader folder(folders[i], elementPath(root.pathOf("folders"), i),
                              {"id", "name", "parent", "position"});
    FolderPlan result;
    result.id = folder.text("id");
    folderIndex.add(result.id, i, folder.pathOf("id"));
    result.name = folder.text("name", result.id);
    result.position = folder.signedInteger("position", 0);
    plan.folders.push_back(std::move(result));
  }
  // Parents resolve once every folder is known, so a folder may name one listed after it.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const ObjectReader folder(folders[i], elementPath(root.pathOf("folders"), i),
                              {"id", "name", "parent", "position"});
    if (folder.has("parent")) {
      // Both passes walk the same array, so i is the same folder in the JSON and in plan.folders.
      plan.folders[i].parent = folderIndex.find(folder.text("parent"), folder.pathOf("parent"));
    }
  }

  const json& albums = root.array("albums");
  for (std::size_t i = 0; i < albums.size(); ++i) {
    const ObjectReader album(
        albums[i], elementPath(root.pathOf("albums"), i),
        {"id", "name", "folder", "cover", "sortMode", "manualOrder", "position", "items"});
    AlbumPlan result;
    result.id = album.text("id");
    albumIndex.add(result.id, i, album.pathOf("id"));
    result.name = album.text("name", result.id);
    if (album.has("folder")) {
      result.folder = folderIndex.find(album.text("folder"), album.pathOf("folder"));
    }
    if (album.has("cover")) {
      // Resolved against all described items, not only those this album lists.
      result.cover = itemIndex.find(album.text("cover"), album.pathOf("cover"));
    }
    if (album.has("sortMode")) {
      result.sortMode =
          enumerationNamed(sortModes, album.text("sortMode"), album.pathOf("sortMode"));
    }
    result.manualOrder = album.boolean("manualOrder", false);
    result.position = album.signedInteger("position", 0);
    // Leaving items out gives an empty album, whereas in a snapshot it means every item.
    result.items = labelList(album.array("items"), album.pathOf("items"), itemIndex);
    plan.albums.push_back(std::move(result));
  }
}

void parseSnapshots(const ObjectReader& root, PackagePlan& plan, LabelIndex& snapshotIndex,
                    const LabelIndex& itemIndex, const LabelIndex& folderIndex,
                    const LabelIndex& albumIndex) {
  const json& snapshots = root.array("snapshots");
  if (snapshots.empty()) {
    fail(root.pathOf("snapshots"), "at least one snapshot is required");
  }
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    const ObjectReader snapshot(snapshots[i], elementPath(root.pathOf("snapshots"), i),
                                {"id", "createdAt", "items", "folders", "albums", "tombstones"});
    SnapshotPlan result;
    result.id = snapshot.text("id");
    snapshotIndex.add(result.id, i, snapshot.pathOf("id"));
    // The i + 1 puts the first snapshot one hour after createdAt instead of at the same moment:
    // 1,700,003,600,000 with the default.
    result.createdAt =
        snapshot.signedInteger("createdAt", plan.createdAt + snapshotSpacingMilliseconds *
                                                                 static_cast<std::int64_t>(i + 1));
    // Tests for the key instead of using array(), which would make an absent list look like an
    // empty one. Here absent means all items, while [] means none; folders and albums follow the
    // same rule.
    result.items = snapshot.has("items")
                       ? labelList(snapshot.member("items"), snapshot.pathOf("items"), itemIndex)
                       : allPositions(plan.items.size());
    result.folders = snapshot.has("folders") ? labelList(snapshot.member("folders"),
                                                         snapshot.pathOf("folders"), folderIndex)
                                             : allPositions(plan.folders.size());
    result.albums = snapshot.has("albums") ? labelList(snapshot.member("albums"),
                                                       snapshot.pathOf("albums"), albumIndex)
                                           : allPositions(plan.albums.size());
    const json& tombstones = snapshot.array("tombstones");
    for (std::size_t t = 0; t < tombstones.size(); ++t) {
      const ObjectReader tombstone(tombstones[t], elementPath(snapshot.pathOf("tombstones"), t),
                                   {"item", "deletedAt"});
      // A deleted item still has to be described under items, as its label is looked up there. Its
      // tombstone does not remove it from result.items. The time falls back to the snapshot's,
      // which is why createdAt is read earlier.
      result.tombstones.push_back(
          TombstonePlan{itemIndex.find(tombstone.text("item"), tombstone.pathOf("item")),
                        tombstone.signedInteger("deletedAt", result.createdAt)});
    }
    plan.snapshots.push_back(std::move(result));
  }
}

void parseCommits(const ObjectReader& root, PackagePlan& plan, const LabelIndex& snapshotIndex) {
  // back() needs a non-empty vector; parseSnapshots guarantees it by refusing a description
  // without snapshots. This is the last snapshot listed, not necessarily the latest in time.
  const std::int64_t lastSnapshotTime = plan.snapshots.back().createdAt;
  // Without the key, the snapshots form one linear history: s0, s1, s2 become commit-s0
  // (generation 0, no parent), commit-s1 (generation 1) and commit-s2 (generation 2), all in epoch
  // 1. An explicit empty list instead yields no commits.
  if (!root.has("commits")) {
    for (std::size_t i = 0; i < plan.snapshots.size(); ++i) {
      CommitPlan commit;
      commit.id = "commit-" + plan.snapshots[i].id;
      commit.snapshot = i;
      if (i > 0) {
        commit.parent = i - 1;
        commit.generation = i;
      }
      commit.device = "device";
      commit.createdAt = plan.snapshots[i].createdAt;
      plan.commits.push_back(std::move(commit));
    }
  } else {
    LabelIndex commitIndex("commit");
    const json& commits = root.array("commits");
    for (std::size_t i = 0; i < commits.size(); ++i) {
      const ObjectReader commit(commits[i], elementPath(root.pathOf("commits"), i),
                                {"id", "snapshot", "parent", "epoch", "device", "acknowledges",
                                 "generation", "createdAt"});
      CommitPlan result;
      result.id = commit.text("id");
      result.snapshot = snapshotIndex.find(commit.text("snapshot"), commit.pathOf("snapshot"));
      // Only earlier commits resolve, so a commit always comes after its parent and the tips it
      // acknowledges, and the graph is written in the order given.
      if (commit.has("parent")) {
        result.parent = commitIndex.find(commit.text("parent"), commit.pathOf("parent"));
      }
      // Points into plan.commits, which the push_back at the end of the loop body may reallocate,
      // so it must not be used after that.
      const CommitPlan* parent = result.parent ? &plan.commits[*result.parent] : nullptr;
      result.epoch = commit.unsignedInteger("epoch", parent ? parent->epoch : 1);
      std::uint64_t generation = 0;
      if (parent) {
        // A root commit has generation 0. A child counts on within the epoch and restarts at 1
        // when the epoch differs: after a parent at epoch 1, generation 4, the child is generation
        // 5 in epoch 1 but generation 1 in epoch 2.
        generation = result.epoch == parent->epoch ? parent->generation + 1 : 1;
        result.acknowledges = parent->acknowledges;
      }
      result.generation = commit.unsignedInteger("generation", generation);
      result.device = commit.text("device", "device");
      for (const std::size_t acknowledged :
           labelList(commit.array("acknowledges"), commit.pathOf("acknowledges"), commitIndex)) {
        // The list starts with what the parent acknowledges, so naming an inherited commit again
        // is harmless and skipped. The same label twice within one acknowledges array is still
        // refused by labelList.
        if (std::find(result.acknowledges.begin(), result.acknowledges.end(), acknowledged) ==
            result.acknowledges.end()) {
          result.acknowledges.push_back(acknowledged);
        }
      }
      // A reader requires a commit's time to be its snapshot's.
      result.createdAt =
          commit.signedInteger("createdAt", plan.snapshots[result.snapshot].createdAt);
      // Registered only after parent and acknowledges have been resolved, so a commit cannot name
      // itself.
      commitIndex.add(result.id, i, commit.pathOf("id"));
      plan.commits.push_back(std::move(result));
    }
  }

  // Built anew from the plan because the index above exists only for explicit commits, while heads
  // may also name the generated ones.
  LabelIndex commitIndex("commit");
  for (std::size_t i = 0; i < plan.commits.size(); ++i) {
    commitIndex.add(plan.commits[i].id, i, root.pathOf("commits"));
  }
  // Places heads after the last listed snapshot: with that snapshot at T and three commits, the
  // first head gets T + 4, and each further one without its own time is one millisecond later per
  // position.
  const std::int64_t headTime =
      lastSnapshotTime + 1 + static_cast<std::int64_t>(plan.commits.size());
  // With no heads key, a single head points at the last commit, if there is one. An explicit empty
  // list gives a plan without heads.
  if (!root.has("heads")) {
    if (!plan.commits.empty()) {
      plan.heads.push_back(HeadPlan{"head", plan.commits.size() - 1, headTime});
    }
    return;
  }
  LabelIndex headIndex("head");
  const json& heads = root.array("heads");
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const ObjectReader head(heads[i], elementPath(root.pathOf("heads"), i),
                            {"id", "commit", "createdAt"});
    HeadPlan result;
    result.id = head.text("id");
    headIndex.add(result.id, i, head.pathOf("id"));
    result.commit = commitIndex.find(head.text("commit"), head.pathOf("commit"));
    result.createdAt = head.signedInteger("createdAt", headTime + static_cast<std::int64_t>(i));
    plan.heads.push_back(std::move(result));
  }
}

}  // namespace

// Returns a complete plan or throws; a partly filled plan never reaches the caller.
PackagePlan parseDescription(const json& description) {
  const ObjectReader root(description, "description",
                          {"seed", "passphrase", "recoveryKey", "createdAt", "sectionRecordLimit",
                           "items", "folders", "albums", "snapshots", "commits", "heads"});
  PackagePlan plan;
  // The only key read here without a fallback or a presence test, so leaving it out is reported as
  // missing.
  plan.seed = root.text("seed");
  parseCredentials(root, plan);
  // Has to be set before the items and snapshots are parsed, whose default times are counted from
  // it.
  plan.createdAt = root.signedInteger("createdAt", defaultCreatedAt);
  plan.sectionRecordLimit = root.unsignedInteger("sectionRecordLimit", maximumSectionRecordCount);
  if (plan.sectionRecordLimit == 0 || plan.sectionRecordLimit > maximumSectionRecordCount) {
    fail(root.pathOf("sectionRecordLimit"), "expected 1 to 4096");
  }

  // These indexes live only during parsing; the plan keeps the ids and the resolved positions.
  LabelIndex itemIndex("item");
  LabelIndex resourceIndex("resource");
  LabelIndex folderIndex("folder");
  LabelIndex albumIndex("album");
  LabelIndex snapshotIndex("snapshot");
  std::vector<std::optional<std::string>> packLabels;
  parseItems(root, plan, itemIndex, resourceIndex, packLabels);
  // Runs once all resources are known, since packs are filled across item boundaries.
  assignPacks(plan, packLabels);
  parseFoldersAndAlbums(root, plan, folderIndex, albumIndex, itemIndex);
  parseSnapshots(root, plan, snapshotIndex, itemIndex, folderIndex, albumIndex);
  parseCommits(root, plan, snapshotIndex);
  return plan;
}

}  // namespace vorlaken::testkit::detail
