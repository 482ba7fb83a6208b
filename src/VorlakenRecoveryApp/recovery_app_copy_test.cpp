/*
 * Checks how a locale is reduced to a language key, which phrases that key selects, and that the
 * texts suit the desktop and differ between languages. The first two tests walk tables of locale
 * names with expected results; the third collects phrases as it goes and compares each with those
 * before it. The loops use non-fatal expectations and name the current locale in the failure
 * trace, so one bad language does not hide the others.
 */
#include "VorlakenRecoveryApp/recovery_app_copy.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlaken {
namespace {

using testing::HasSubstr;
using testing::Not;

TEST(RecoveryAppCopy, LanguageIdentifierLooksForTheScriptThenTheLanguage) {
  struct Case {
    const char* locale;
    const char* language;
  };
  // The two "zh_Hant" rows show that the region is ignored once a script is present, and "zh_CN"
  // that no script is guessed from a region. The empty name covers the "en" default for a locale
  // without a language.
  const std::vector<Case> cases = {
      {"zh_Hant_HK", "zh-Hant"},
      {"zh_Hant_TW", "zh-Hant"},
      {"zh_Hans_CN", "zh-Hans"},
      {"zh_CN", "zh"},
      {"pt_BR", "pt"},
      {"pt_PT", "pt"},
      {"pt", "pt"},
      {"en_GB", "en"},
      {"", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(RecoveryAppCopy::languageIdentifier(icu::Locale(c.locale)), c.language);
  }
}

TEST(RecoveryAppCopy, PhrasesFollowTheLanguageAndFallBackToEnglish) {
  struct Case {
    const char* locale;
    const char* noAccount;
    const char* okay;
    const char* showInFileManager;
  };
  // "nl", "sv" and "zh_CN" yield keys with no translation and so expect the English texts. The
  // Korean, Russian and Turkish rows have an okay label other than "OK", which tells a real match
  // from the fallback for that phrase.
  const std::vector<Case> cases = {
      {"en_US", "No account", "OK", "Show in File Manager"},
      {"nl", "No account", "OK", "Show in File Manager"},
      {"sv", "No account", "OK", "Show in File Manager"},
      {"zh_CN", "No account", "OK", "Show in File Manager"},
      {"de", "Kein Konto", "OK", "Im Dateimanager anzeigen"},
      {"pt_BR", "Sem conta", "OK", "Mostrar no gerenciador de arquivos"},
      {"ko", "계정 불필요", "확인", "파일 관리자에서 보기"},
      {"ru", "Без аккаунта", "Хорошо", "Показать в файловом менеджере"},
      {"tr", "Hesap gerekmez", "Tamam", "Dosya Yöneticisinde Göster"},
      {"ar", "من دون حساب", "حسنًا", "إظهار في مدير الملفات"},
      {"zh_Hans", "无需账户", "好", "在文件管理器中显示"},
      {"zh_Hant_TW", "無需帳戶", "好", "在檔案管理員中顯示"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    const icu::Locale locale(c.locale);
    EXPECT_EQ(RecoveryAppCopy::noAccount(locale), c.noAccount);
    EXPECT_EQ(RecoveryAppCopy::okay(locale), c.okay);
    EXPECT_EQ(RecoveryAppCopy::showInFileManager(locale), c.showInFileManager);
  }
  // The remaining phrases are sampled in single languages, enough to notice an accessor that
  // returns the wrong field.
  EXPECT_EQ(RecoveryAppCopy::readOnly(icu::Locale("de")), "Schreibgeschützt");
  EXPECT_EQ(RecoveryAppCopy::providerPreparationTitle(icu::Locale("fr")),
            "Préparation de la sauvegarde");
  EXPECT_EQ(RecoveryAppCopy::providerPreparation(icu::Locale("en_GB")),
            "If the backup is in a cloud or network folder, it may take a while to download. "
            "Stay online; cancelling does not change the backup.");
  EXPECT_EQ(RecoveryAppCopy::providerPreparation(icu::Locale("tr")),
            "Yedekleme bir bulut veya ağ klasöründeyse indirilmesi zaman alabilir. İnternete bağlı "
            "kalın; iptal etmek yedeklemeyi değiştirmez.");
}

// The phrases that speak of the desktop's services name none of another platform's, and each
// language has its own.
TEST(RecoveryAppCopy, EveryLanguageSpeaksOfThisPlatform) {
  // English plus each translated language, listed by hand: a new translation is checked here only
  // once its locale is added. The Chinese entries need their script, since plain "zh" would select
  // English and collide with the first entry.
  const std::vector<const char*> languages = {"en", "es", "pt", "de", "fr", "it",      "ja",
                                              "ko", "ru", "pl", "tr", "ar", "zh_Hans", "zh_Hant"};
  std::vector<std::string> fileManagerPhrases;
  std::vector<std::string> preparationNotes;
  for (const char* language : languages) {
    SCOPED_TRACE(language);
    const icu::Locale locale(language);
    const std::string fileManager(RecoveryAppCopy::showInFileManager(locale));
    EXPECT_THAT(fileManager, Not(HasSubstr("Finder")));
    // Must come before the push below, or each phrase would find itself. It also catches a lost
    // translation: that language would fall back to English, which is already in the list.
    EXPECT_THAT(fileManagerPhrases, Not(testing::Contains(fileManager)));
    fileManagerPhrases.push_back(fileManager);
    const std::string note(RecoveryAppCopy::providerPreparation(locale));
    // The match is case-sensitive, so only these exact spellings are refused, wherever they stand
    // in the note.
    for (const char* elsewhere : {"iCloud", "Mac", "Files", "Finder"}) {
      EXPECT_THAT(note, Not(HasSubstr(elsewhere)));
    }
    EXPECT_THAT(preparationNotes, Not(testing::Contains(note)));
    preparationNotes.push_back(note);
  }
}

}  // namespace
}  // namespace vorlaken
