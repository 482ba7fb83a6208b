/*
 * Supplies a small set of interface phrases in the language of an ICU locale. Each public phrase
 * function passes its locale to phrasesFor, which reduces it to a language key through
 * languageIdentifier, scans a constant table for that key and falls back to English when no row
 * matches. The lookup is repeated on every call and nothing is cached, so a different locale takes
 * effect at once. The tables are compile-time constants, so calls share no mutable state and need
 * no particular order.
 */
#include "VorlakenRecoveryApp/recovery_app_copy.h"

#include <algorithm>
#include <array>

namespace vorlaken::RecoveryAppCopy {

namespace {

// Rows are filled by position and every field has the same type, so two swapped texts still
// compile and simply show in the wrong place. A new field has to be added at the same position in
// the English row and in each translation.
struct Phrases {
  // Compared byte for byte with the result of languageIdentifier, so a key needs that function's
  // exact spelling: "zh-Hans", not "zh_Hans".
  std::string_view language;
  std::string_view noAccount;
  std::string_view readOnly;
  std::string_view okay;
  std::string_view providerPreparationTitle;
  std::string_view providerPreparation;
  std::string_view showInFileManager;
};

// Kept out of the searched table: "en" finds no row there and arrives here by the same fallback as
// an unlisted language such as "nl".
constexpr Phrases english{
    "en",
    "No account",
    "Read-only",
    "OK",
    "Preparing the backup",
    "If the backup is in a cloud or network folder, it may take a while to download. Stay online; "
    "cancelling does not change the backup.",
    "Show in File Manager",
};

// The size is written out: an extra row without raising it does not compile, while a missing one
// leaves an entry of empty strings that no lookup matches, because languageIdentifier does not
// return an empty key. Row order is free as long as keys stay unique, since the first match wins.
constexpr std::array<Phrases, 13> translations{{
    {"es", "Sin cuenta", "Solo lectura", "OK", "Preparando la copia de seguridad",
     "Si la copia está en una carpeta en la nube o en red, puede tardar un tiempo en descargarse. "
     "No te desconectes de internet; cancelar no modifica la copia.",
     "Mostrar en el gestor de archivos"},
    {"pt", "Sem conta", "Somente leitura", "OK", "Preparando o backup",
     "Se o backup estiver em uma pasta na nuvem ou na rede, o download pode levar algum tempo. "
     "Mantenha a conexão com a internet; cancelar não altera o backup.",
     "Mostrar no gerenciador de arquivos"},
    {"de", "Kein Konto", "Schreibgeschützt", "OK", "Backup wird vorbereitet",
     "Liegt das Backup in einem Cloud- oder Netzwerkordner, kann das Herunterladen etwas dauern. "
     "Bleib online; ein Abbruch verändert das Backup nicht.",
     "Im Dateimanager anzeigen"},
    {"fr", "Sans compte", "Lecture seule", "OK", "Préparation de la sauvegarde",
     "Si la sauvegarde se trouve dans un dossier cloud ou réseau, son téléchargement peut prendre "
     "du temps. Restez en ligne ; l’annulation ne modifie pas la sauvegarde.",
     "Afficher dans le gestionnaire de fichiers"},
    {"it", "Senza account", "Sola lettura", "OK", "Preparazione del backup",
     "Se il backup si trova in una cartella cloud o di rete, il download potrebbe richiedere del "
     "tempo. Resta online; l’annullamento non modifica il backup.",
     "Mostra nel gestore file"},
    {"ja", "アカウント不要", "読み取り専用", "OK", "バックアップを準備中",
     "バックアップがクラウドやネットワーク上のフォルダにある場合、ダウンロードに時間がかかることが"
     "あります。オンラインのままにしてください。キャンセルしてもバックアップは変更されません。",
     "ファイルマネージャで表示"},
    {"ko", "계정 불필요", "읽기 전용", "확인", "백업 준비 중",
     "백업이 클라우드 또는 네트워크 폴더에 있으면 다운로드하는 데 시간이 걸릴 수 있습니다. 온라인 "
     "상태를 유지하십시오. 취소해도 백업은 변경되지 않습니다.",
     "파일 관리자에서 보기"},
    {"ru", "Без аккаунта", "Только чтение", "Хорошо", "Подготовка резервной копии",
     "Если копия находится в облачной или сетевой папке, её загрузка может занять некоторое время. "
     "Не отключайтесь от интернета; отмена не изменит резервную копию.",
     "Показать в файловом менеджере"},
    {"pl", "Bez konta", "Tylko do odczytu", "OK", "Przygotowywanie backupu",
     "Jeśli backup jest w folderze w chmurze lub w sieci, jego pobranie może chwilę potrwać. "
     "Pozostań online; anulowanie nie zmieni backupu.",
     "Pokaż w menedżerze plików"},
    {"tr", "Hesap gerekmez", "Salt okunur", "Tamam", "Yedekleme hazırlanıyor",
     "Yedekleme bir bulut veya ağ klasöründeyse indirilmesi zaman alabilir. İnternete bağlı kalın; "
     "iptal etmek yedeklemeyi değiştirmez.",
     "Dosya Yöneticisinde Göster"},
    {"ar", "من دون حساب", "للقراءة فقط", "حسنًا", "جارٍ تجهيز النسخة الاحتياطية",
     "إذا كانت النسخة الاحتياطية في مجلد سحابي أو مجلد على الشبكة، فقد يستغرق تنزيلها بعض الوقت. "
     "حافظ على اتصالك بالإنترنت؛ لا يؤدي الإلغاء إلى تغيير النسخة.",
     "إظهار في مدير الملفات"},
    {"zh-Hans", "无需账户", "只读", "好", "正在准备备份",
     "如果备份位于云端或网络文件夹中，下载可能需要一些时间。请保持联网；取消不会更改备份。",
     "在文件管理器中显示"},
    {"zh-Hant", "無需帳戶", "唯讀", "好", "正在準備備份",
     "如果備份位於雲端或網路資料夾中，下載可能需要一些時間。請保持連線；取消不會更改備份。",
     "在檔案管理員中顯示"},
}};

// Returns a reference to one of the constants above, never to a temporary, so callers may keep
// views into it.
const Phrases& phrasesFor(const icu::Locale& locale) {
  const std::string language = languageIdentifier(locale);
  const auto found =
      std::find_if(translations.begin(), translations.end(),
                   [&](const Phrases& phrases) { return phrases.language == language; });
  return found == translations.end() ? english : *found;
}

}  // namespace

// The script is looked for before the language, because both Chinese rows are keyed by script.
// Regions are dropped: "pt_BR" and "pt_PT" both give "pt".
std::string languageIdentifier(const icu::Locale& locale) {
  std::string identifier = locale.getName();
  // Folds ASCII letters only, whatever the C locale, so that the script searches below ignore
  // case: "zh_Hant_TW" becomes "zh_hant_tw".
  std::transform(identifier.begin(), identifier.end(), identifier.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (identifier.find("hant") != std::string::npos) {
    return "zh-Hant";
  }
  if (identifier.find("hans") != std::string::npos) {
    return "zh-Hans";
  }
  // No script is inferred from a region, so "zh_CN" gives plain "zh", which has no row and ends in
  // English. A locale without a language gives "en".
  const std::string_view language = locale.getLanguage();
  return language.empty() ? "en" : std::string(language);
}

// The view refers to a string literal, so it stays valid after the locale is gone.
std::string_view noAccount(const icu::Locale& locale) { return phrasesFor(locale).noAccount; }

std::string_view readOnly(const icu::Locale& locale) { return phrasesFor(locale).readOnly; }

std::string_view okay(const icu::Locale& locale) { return phrasesFor(locale).okay; }

std::string_view providerPreparationTitle(const icu::Locale& locale) {
  return phrasesFor(locale).providerPreparationTitle;
}

std::string_view providerPreparation(const icu::Locale& locale) {
  return phrasesFor(locale).providerPreparation;
}

std::string_view showInFileManager(const icu::Locale& locale) {
  return phrasesFor(locale).showInFileManager;
}

}  // namespace vorlaken::RecoveryAppCopy
