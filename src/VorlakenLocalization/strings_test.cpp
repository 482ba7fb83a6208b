/*
 * Checks which text VorlakenStrings shows for a key: the language is chosen from the stored
 * setting or the system's preferences, then its table is tried, then English, then the key itself.
 * The fixture writes small tables into a temporary bundle, and a scoped configuration makes that
 * bundle, the preferred languages and the settings current for one test. Tests then store another
 * language or spoil a table on disk and look the same key up again. Further tests cover the
 * mapping of system languages to supported ones, the language lists and the bundle's path.
 */
#include "VorlakenLocalization/strings.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "localization_test_support.h"
#include "strings_internal.h"
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {
namespace {

using Language = VorlakenInterfaceLanguage;
using testing_support::ScopedStringsConfiguration;
using testing_support::TemporaryBundle;

// Lets a test look up keys that it makes up itself. The resource takes the bundle configured at
// the moment of the call, so call this after the configuration is in place.
LocalizedStringResource resourceOf(std::string_view key) {
  return VorlakenStrings::internal::resource(key);
}

// English has every key, German two of them, Spanish and French one each.
class StringLookup : public testing::Test {
 protected:
  StringLookup() {
    bundle_.writeTable("en",
                       "vorlaken.test.both = Both in English\n"
                       "vorlaken.test.english-only = Only in English\n"
                       "vorlaken.test.french = French in English\n");
    bundle_.writeTable("de", "vorlaken.test.both = Beide auf Deutsch\n");
    bundle_.writeTable("es", "vorlaken.test.both = Ambos en espa\u00F1ol\n");
    bundle_.writeTable("fr", "vorlaken.test.both = Les deux en fran\u00E7ais\n");
  }

  // GoogleTest builds a new fixture for each test, so a test may rewrite, remove or change the
  // mode of these tables without affecting the next one.
  TemporaryBundle bundle_;
};

TEST_F(StringLookup, FallsBackFromTheChosenLanguageToEnglishToTheKey) {
  ScopedStringsConfiguration configuration(bundle_.path());
  configuration.storeLanguage("de");
  struct Case {
    const char* key;
    const char* expected;
  };
  // With German stored, the first key is found at once, the second is missing there and comes from
  // English, and the third is in no table.
  const Case cases[] = {
      {"vorlaken.test.both", "Beide auf Deutsch"},
      {"vorlaken.test.english-only", "Only in English"},
      {"vorlaken.test.nowhere", "vorlaken.test.nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(VorlakenStrings::localized(resourceOf(c.key)), c.expected);
  }
}

TEST_F(StringLookup, WithoutAStoredChoiceTheSystemsPreferredLanguagesDecide) {
  struct Case {
    std::vector<std::string> preferred;
    std::optional<std::string> stored;
    const char* expected;
    // The language the lookup chose, table or no table.
    const char* identifier;
  };
  // The language is settled before its table is sought. With ja-JP before de-DE the choice is ja,
  // and its missing table leads to English, not on to German. The stored value zh-Hant behaves the
  // same way, while the value system leaves the decision to the preferred languages.
  const Case cases[] = {
      {{"de-CH", "en-US"}, std::nullopt, "Beide auf Deutsch", "de"},
      {{"sv-SE", "fr-CA"}, std::nullopt, "Les deux en fran\u00E7ais", "fr"},
      {{"sv-SE"}, std::nullopt, "Both in English", "en"},
      {{}, std::nullopt, "Both in English", "en"},
      {{"de-CH"}, "system", "Beide auf Deutsch", "de"},
      {{"de-CH"}, "DE", "Beide auf Deutsch", "de"},
      {{"de-CH"}, "es", "Ambos en espa\u00F1ol", "es"},
      {{"de-CH"}, "zh-Hant", "Both in English", "zh-Hant"},
      // Japanese is supported but this bundle has no table for it.
      {{"ja-JP", "de-DE"}, std::nullopt, "Both in English", "ja"},
      // A preferred "language" that looks like a path resolves to a supported identifier only.
      {{"../de.lproj", "de"}, std::nullopt, "Beide auf Deutsch", "de"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.preferred) + " " + c.stored.value_or("(none)"));
    // Made anew for each case, because the cases without a stored choice must not see the one
    // stored by the case before.
    ScopedStringsConfiguration configuration(bundle_.path(), c.preferred);
    if (c.stored) {
      configuration.storeLanguage(*c.stored);
    }
    EXPECT_EQ(VorlakenStrings::localized(resourceOf("vorlaken.test.both")), c.expected);
    // The text alone cannot tell a choice of English from a chosen language without a table, so
    // the identifier is checked as well.
    EXPECT_EQ(VorlakenStrings::interfaceLocaleIdentifier(), c.identifier);
  }
}

TEST_F(StringLookup, AnExplicitLanguageBypassesTheStoredChoice) {
  // A table outside the bundle, where a relative or absolute identifier would lead.
  const TemporaryBundle neighbour;
  // This text occurs nowhere in the fixture's bundle, so a lookup that left the bundle would show
  // itself.
  neighbour.writeTable("de", "vorlaken.test.both = Nachbar\n");
  ScopedStringsConfiguration configuration(bundle_.path());
  configuration.storeLanguage("de");
  struct Case {
    std::string identifier;
    const char* expected;
  };
  // An explicit identifier must match exactly: es-MX is not shortened to es and ES is not lowered,
  // unlike the system's preferred languages, where de-CH finds de. Whatever does not match gives
  // English, not the stored German. The last two would reach the neighbour's table if they were
  // joined to the bundle's path with .lproj added.
  const Case cases[] = {
      {"es", "Ambos en espa\u00F1ol"},
      {"en", "Both in English"},
      {"es-MX", "Both in English"},
      {"ES", "Both in English"},
      {"", "Both in English"},
      {"../" + neighbour.path().filename().string() + "/de", "Both in English"},
      {(neighbour.path() / "de").string(), "Both in English"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(VorlakenStrings::resolved(resourceOf("vorlaken.test.both"), c.identifier),
              c.expected);
  }
}

TEST_F(StringLookup, AnUnreadableTableCountsAsMissing) {
  ScopedStringsConfiguration configuration(bundle_.path());
  configuration.storeLanguage("de");
  const LocalizedStringResource both = resourceOf("vorlaken.test.both");

  // A repeated key makes the whole table unusable; neither of its two values is shown.
  bundle_.writeTable("de", "vorlaken.test.both = Beide\nvorlaken.test.both = Doppelt\n");
  EXPECT_EQ(VorlakenStrings::localized(both), "Both in English");

  // A FIFO in the table's place must neither hang the lookup nor be read.
  const std::filesystem::path table = bundle_.path() / "de.lproj" / "strings.txt";
  // The regular file has to go first, because mkfifo fails on a name that exists. Nothing opens
  // the FIFO for writing, so a plain blocking open for reading would wait without end.
  std::filesystem::remove(table);
  ASSERT_EQ(::mkfifo(table.c_str(), 0600), 0);
  EXPECT_EQ(VorlakenStrings::localized(both), "Both in English");

  // Without English the key itself is the fallback.
  std::filesystem::remove_all(bundle_.path() / "en.lproj");
  EXPECT_EQ(VorlakenStrings::localized(both), "vorlaken.test.both");
}

// Another local user who could replace a table, or a directory above it, would put any text in
// the window: such a table counts as missing.
TEST_F(StringLookup, ATableThatOthersCouldReplaceIsNotRead) {
  ScopedStringsConfiguration configuration(bundle_.path());
  configuration.storeLanguage("de");
  const LocalizedStringResource both = resourceOf("vorlaken.test.both");
  // Shows that the table is accepted before anything is spoiled; otherwise the English results
  // below could have another cause.
  ASSERT_EQ(VorlakenStrings::localized(both), "Beide auf Deutsch");
  struct Case {
    std::string name;
    std::filesystem::path spoiled;  // inside the bundle; empty for the bundle itself
    std::filesystem::perms spoiledMode;
    std::filesystem::perms keptMode;
    std::string expected;
  };
  using std::filesystem::perms;
  // Each spoiled mode adds the write bit for others, and the bundle's own case adds the group's
  // too. Spoiling the German file or its directory leaves English usable. Spoiling the bundle
  // directory rules out both tables, and since the built-in English does not know this test key,
  // the key is shown.
  const std::vector<Case> cases = {
      {"a German table that others may write", "de.lproj/strings.txt", perms(0646), perms(0644),
       "Both in English"},
      {"a German directory that others may write", "de.lproj", perms(0757), perms(0755),
       "Both in English"},
      {"a bundle directory that others may write", "", perms(0777), perms(0700),
       "vorlaken.test.both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Joining an empty path adds just a trailing separator, so that case still names the bundle
    // directory itself.
    const std::filesystem::path spoiled = bundle_.path() / c.spoiled;
    std::filesystem::permissions(spoiled, c.spoiledMode);
    EXPECT_EQ(VorlakenStrings::localized(both), c.expected);
    // Restores the mode so that the next case has a single thing wrong, and shows that a refusal
    // is not remembered once the mode is right again.
    std::filesystem::permissions(spoiled, c.keptMode);
    EXPECT_EQ(VorlakenStrings::localized(both), "Beide auf Deutsch");
  }
  // Only root can give a file away.
  if (::geteuid() == 0) {
    const std::filesystem::path table = bundle_.path() / "de.lproj" / "strings.txt";
    // The group argument -1 leaves the group unchanged. The mode is still 0644, so the foreign
    // owner alone is the reason for the refusal.
    ASSERT_EQ(::lchown(table.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(VorlakenStrings::localized(both), "Both in English");
  }
}

// A window of catalogue keys leaves the person with nothing to go on: when the bundle's English
// table is refused or missing, the English the program was built with stands in. Only a key that
// no table has is shown as itself.
TEST(StringLookupFallback, RefusedOrMissingTablesGiveTheBuiltInEnglish) {
  const std::filesystem::path installed = testing_support::installedBundle();
  // Reads the real table of one language from the installed bundle, as text that can be parsed or
  // written into a temporary bundle.
  const auto tableText = [&](std::string_view identifier) {
    const auto bytes = testkit::readFile(installed / (std::string(identifier) + ".lproj") /
                                         std::string(VorlakenStringTable::fileName));
    return std::string(bytes.begin(), bytes.end());
  };
  const VorlakenStringTable english = VorlakenStringTable::parse(tableText("en"));
  // The loop below compares texts with the installed table even where the built-in one supplies
  // them, which works only if the two have equal entries.
  ASSERT_EQ(VorlakenStringTable::parse(VorlakenStrings::internal::builtInEnglishTable()).entries(),
            english.entries());

  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& bundle)> spoil;
  };
  // The first case rules out every table in the bundle. The other two affect English alone and
  // leave the German table readable.
  const std::vector<Case> cases = {
      {"a bundle folder others may write",
       [](const std::filesystem::path& bundle) {
         std::filesystem::permissions(bundle, std::filesystem::perms(0777));
       }},
      {"an English table others may write",
       [](const std::filesystem::path& bundle) {
         std::filesystem::permissions(bundle / "en.lproj" / "strings.txt",
                                      std::filesystem::perms(0646));
       }},
      {"no English table",
       [](const std::filesystem::path& bundle) {
         std::filesystem::remove_all(bundle / "en.lproj");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryBundle bundle;
    bundle.writeTable("en", tableText("en"));
    bundle.writeTable("de", tableText("de"));
    // Runs after both tables are written, since it changes or removes what they created.
    c.spoil(bundle.path());
    ScopedStringsConfiguration configuration(bundle.path());
    for (const std::string_view language : {"en", "de"}) {
      SCOPED_TRACE(language);
      configuration.storeLanguage(language);
      for (const auto& [key, text] : english.entries()) {
        SCOPED_TRACE(key);
        const std::string shown = VorlakenStrings::localized(resourceOf(key));
        EXPECT_NE(shown, key);
        // In English the exact text is known. With German stored, the text may come from the
        // intact German table or from the built-in English, depending on the case, so there the
        // test just requires something other than the key.
        if (language == "en") {
          EXPECT_EQ(shown, text);
        }
      }
      EXPECT_EQ(VorlakenStrings::localized(resourceOf("vorlaken.test.nowhere")),
                "vorlaken.test.nowhere");
    }
  }
}

TEST_F(StringLookup, WithoutABundleEveryTextIsItsKey) {
  // The fixture's tables exist on disk but are not configured, so even a stored language that has
  // a table cannot reach them.
  ScopedStringsConfiguration configuration(std::nullopt);
  configuration.storeLanguage("de");
  EXPECT_EQ(VorlakenStrings::localized(resourceOf("vorlaken.test.both")), "vorlaken.test.both");
  EXPECT_EQ(VorlakenStrings::recoveryInspectAction().bundleURL(), std::nullopt);
}

TEST_F(StringLookup, AChangedChoiceAppliesFromTheNextLookupOn) {
  ScopedStringsConfiguration configuration(bundle_.path(), {"fr-FR"}, "fr_FR");
  // Made once and used for the lookups before and after the change: the language is read at lookup
  // time and is not fixed in the resource.
  const LocalizedStringResource both = resourceOf("vorlaken.test.both");
  EXPECT_EQ(VorlakenStrings::currentInterfaceLanguage(), Language::system);
  EXPECT_EQ(VorlakenStrings::currentFormattingLocale(), icu::Locale("fr_FR"));
  EXPECT_EQ(VorlakenStrings::localized(both), "Les deux en fran\u00E7ais");

  configuration.storeLanguage("de");
  EXPECT_EQ(VorlakenStrings::currentInterfaceLanguage(), Language::german);
  // A stored language gives a locale without a region, whereas following the system keeps the
  // system's full locale, here fr_FR.
  EXPECT_EQ(VorlakenStrings::currentFormattingLocale(), icu::Locale("de"));
  EXPECT_EQ(VorlakenStrings::localized(both), "Beide auf Deutsch");

  // An unknown stored value counts as following the system, so the formatting locale returns to
  // fr_FR.
  configuration.storeLanguage("klingon");
  EXPECT_EQ(VorlakenStrings::currentInterfaceLanguage(), Language::system);
  EXPECT_EQ(VorlakenStrings::currentFormattingLocale(), icu::Locale("fr_FR"));
}

TEST_F(StringLookup, AResourceCarriesItsKeyTheCurrentLocaleAndTheBundle) {
  ScopedStringsConfiguration configuration(bundle_.path(), {"de-DE"}, "de_DE");
  const LocalizedStringResource first = VorlakenStrings::recoveryCredentialKind();
  const LocalizedStringResource second = VorlakenStrings::recoveryCredentialKind();
  EXPECT_EQ(first.key(), "vorlaken.recovery.credential-kind");
  EXPECT_EQ(first.locale(), icu::Locale("de_DE"));
  EXPECT_EQ(first.bundleURL(), bundle_.path());
  // Two separate calls give equal resources, so equality goes by content and not by identity.
  EXPECT_EQ(first, second);
}

// Lookups copy the configuration they use, so a program that configures again while another
// thread looks a text up never pulls the settings or the system from under that lookup.
TEST_F(StringLookup, LookupsRunBesideAReconfiguration) {
  TemporaryBundle other;
  other.writeTable("en", "vorlaken.test.both = Other\n");
  ScopedStringsConfiguration configuration(bundle_.path());
  std::atomic<bool> done = false;
  // Counted by the readers and checked once after they have ended, which gives one failure however
  // many lookups went wrong.
  std::atomic<int> unexpected = 0;
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 3; ++reader) {
    readers.emplace_back([&] {
      while (!done) {
        const std::string text = VorlakenStrings::localized(resourceOf("vorlaken.test.both"));
        // Either bundle may be current during a lookup, so both English texts are right; a bare
        // key or anything else would mean a lookup that found no usable configuration or table.
        if (text != "Both in English" && text != "Other") {
          ++unexpected;
        }
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    // Even rounds install the other bundle and odd rounds the fixture's, so round 49 ends on the
    // fixture's. The settings and the system language are new objects each time, so that replacing
    // them can release the old ones while a reader is at work.
    VorlakenStrings::configure({round % 2 == 0 ? other.path() : bundle_.path(),
                                std::make_shared<VorlakenInMemoryUserDefaults>(),
                                std::make_shared<testing_support::FixedSystemLanguage>(
                                    std::vector<std::string>{"en-US"}, "en_US")});
  }
  done = true;
  // The readers use local variables and the bundles, so they must end before those go away;
  // destroying a thread that was not joined would also end the program.
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(unexpected, 0);
}

TEST(ResolvedSystemLocale, PicksTheFirstSupportedPreferredLanguage) {
  struct Case {
    std::vector<std::string> preferred;
    std::string_view expected;
  };
  // Order decides before anything else: en-GB before zh-TW gives en, and unsupported entries such
  // as sv-SE, yue-Hant-HK, C or an empty string are passed over. Portuguese of any listed kind
  // gives pt-BR. For Chinese, either the script Hant or one of the regions TW, HK and MO is enough
  // for zh-Hant, so zh-Hans-HK also gives it; the others give zh-Hans.
  const Case cases[] = {
      {{}, "en"},
      {{"de-CH", "en-US"}, "de"},
      {{"sv-SE", "fr-CA"}, "fr"},
      {{"sv-SE"}, "en"},
      {{"pt-PT"}, "pt-BR"},
      {{"pt"}, "pt-BR"},
      {{"zh-TW"}, "zh-Hant"},
      {{"zh-HK"}, "zh-Hant"},
      {{"zh-MO"}, "zh-Hant"},
      {{"zh-CN"}, "zh-Hans"},
      {{"zh-SG"}, "zh-Hans"},
      {{"zh"}, "zh-Hans"},
      {{"zh-Hant-CN"}, "zh-Hant"},
      {{"zh-Hans-HK"}, "zh-Hant"},
      {{"zh_Hant_TW"}, "zh-Hant"},
      {{"yue-Hant-HK", "ja-JP"}, "ja"},
      {{"en-GB", "zh-TW"}, "en"},
      {{"zh-CN", "de"}, "zh-Hans"},
      {{"", "C", "ko-KR"}, "ko"},
      {{"ar-EG", "en"}, "ar"},
      {{"tr-TR"}, "tr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.preferred));
    EXPECT_EQ(VorlakenStrings::resolvedSystemLocaleIdentifier(c.preferred), c.expected);
  }
}

TEST(LocaleLists, LaunchLanguagesAreTheSelectableLanguages) {
  const auto selectable = Language::selectableLanguages();
  // Stops the test on a difference in length, because the loop uses one index for both lists.
  ASSERT_EQ(VorlakenStrings::launchLocaleIdentifiers.size(), selectable.size());
  for (std::size_t index = 0; index < selectable.size(); ++index) {
    EXPECT_EQ(VorlakenStrings::launchLocaleIdentifiers[index],
              selectable[index].localeIdentifier());
  }
  EXPECT_EQ(VorlakenStrings::completeLocaleIdentifiers, VorlakenStrings::launchLocaleIdentifiers);
  EXPECT_EQ(VorlakenStrings::sourceLocaleIdentifier, "en");
  EXPECT_EQ(VorlakenStrings::humanReviewedLocaleIdentifiers.size(), 1U);
}

TEST(ResourceBundle, LiesInTheResourcesBesideTheProgram) {
  // Compares the computed path alone; the test creates nothing at that place.
  EXPECT_EQ(
      VorlakenStrings::resourceBundleDirectory("/opt/vorlaken"),
      std::filesystem::path("/opt/vorlaken/resources/VorlakenCore_VorlakenLocalization.bundle"));
}

}  // namespace
}  // namespace vorlaken
