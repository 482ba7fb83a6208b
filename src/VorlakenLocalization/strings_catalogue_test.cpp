/*
 * Checks the catalogue of text keys against lists written out by hand, and the installed tables
 * against the catalogue. The catalogue is an ordered list of entries, each with a key, an accessor
 * name and an accessor function: 874 published ones first, then six of the program's own. The
 * tests hold the names to one rule and a list of exceptions, the keys to their grammar, and the
 * published part to fixed positions. The last test parses the table of each launch language and
 * looks up the texts the desktop shows. Counts and positions here must change together with the
 * catalogue.
 */
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VorlakenLocalization/string_table.h"
#include "VorlakenLocalization/strings.h"
#include "VorlakenTestKit/test_bytes.h"

#include "localization_test_support.h"
#include "strings_internal.h"

namespace vorlaken {
namespace {

using VorlakenStrings::internal::catalogueEntries;
using VorlakenStrings::internal::CatalogueEntry;

// The number of keys in the published list; keys of our own follow them.
constexpr std::size_t publishedKeyCount = 874;

// The program's own keys, after the published list and outside interfaceResources().
const char* const ownKeys[] = {
    "vorlaken.recovery.completed-with-issues.body", "vorlaken.recovery.show-folder.failed.title",
    "vorlaken.recovery.show-folder.failed.body",    "vorlaken.recovery.stopping",
    "vorlaken.recovery.staging-left-behind.title",  "vorlaken.recovery.staging-left-behind.body",
};

// The family of a key: its first segment after "vorlaken.".
std::string_view familyOf(std::string_view key) {
  // The key must start with "vorlaken.", which is not tested here: the first nine characters are
  // cut off whatever they are, and a shorter key would be undefined behaviour.
  key.remove_prefix(std::string_view("vorlaken.").size());
  // Up to the next dot, so "vorlaken.support-bundle.app.version" gives "support-bundle": a hyphen
  // does not end a family. Without another dot, find() returns npos and the whole rest is taken.
  return key.substr(0, key.find('.'));
}

// The naming rule, written out independently of the generator.
std::string accessorByRule(std::string_view key) {
  // Starts with one empty word, so that the first character has a word to go into; each dot or
  // hyphen then opens the next one. "vorlaken.settings.auto-lock.30-seconds" becomes settings,
  // auto, lock, 30, seconds.
  std::vector<std::string> words(1);
  for (const char c : key.substr(std::string_view("vorlaken.").size())) {
    if (c == '.' || c == '-') {
      words.emplace_back();
    } else {
      words.back().push_back(c);
    }
  }
  // The first word stays in lower case. The others are joined to it with a capital, which gives
  // settingsAutoLock30Seconds for the key above.
  std::string name = words.front();
  for (std::size_t index = 1; index < words.size(); ++index) {
    std::string word = words[index];
    // Words with a spelling of their own: face-id ends as FaceID, new-iphone as NewIPhone and
    // icloud-account as ICloudAccount. They are tested before the general case, which would give
    // Id, Iphone and Icloud.
    if (word == "id") {
      word = "ID";
    } else if (word == "icloud") {
      word = "ICloud";
    } else if (word == "iphone") {
      word = "IPhone";
    } else if (!std::isdigit(static_cast<unsigned char>(word.front()))) {
      // front() needs a word that is not empty, so the key may not have two separators in a row or
      // one at its end; the key grammar rules both out. The casts to unsigned char are there
      // because isdigit() and toupper() are undefined for negative char values. A word that starts
      // with a digit is left as it is.
      word.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(word.front())));
    }
    name += word;
  }
  return name;
}

// Every accessor whose name is not the rule's.
const std::map<std::string, std::string>& namedAccessors() {
  // Built once, on the first call, and shared by reference. As an example, the rule would turn
  // "vorlaken.recovery.authenticate" into recoveryAuthenticate, but the accessor is
  // recoveryAuthenticateAction. A key listed twice would be kept once, so the size checked in the
  // first test would fall short.
  static const std::map<std::string, std::string> names{
      {"vorlaken.albums.organization.add", "organizationAdd"},
      {"vorlaken.albums.organization.new-album", "organizationNewAlbum"},
      {"vorlaken.albums.organization.new-folder", "organizationNewFolder"},
      {"vorlaken.albums.organization.more-actions", "organizationMoreActions"},
      {"vorlaken.albums.organization.rename", "organizationRename"},
      {"vorlaken.albums.organization.move", "organizationMove"},
      {"vorlaken.albums.organization.delete-album", "organizationDeleteAlbum"},
      {"vorlaken.albums.organization.delete-folder", "organizationDeleteFolder"},
      {"vorlaken.albums.organization.name", "organizationName"},
      {"vorlaken.albums.organization.destination", "organizationDestination"},
      {"vorlaken.albums.organization.root", "organizationRoot"},
      {"vorlaken.albums.organization.save", "organizationSave"},
      {"vorlaken.albums.organization.rename-album-title", "organizationRenameAlbumTitle"},
      {"vorlaken.albums.organization.rename-folder-title", "organizationRenameFolderTitle"},
      {"vorlaken.albums.organization.move-album-title", "organizationMoveAlbumTitle"},
      {"vorlaken.albums.organization.move-folder-title", "organizationMoveFolderTitle"},
      {"vorlaken.albums.organization.delete-album-title", "organizationDeleteAlbumTitle"},
      {"vorlaken.albums.organization.delete-album-body", "organizationDeleteAlbumBody"},
      {"vorlaken.albums.organization.delete-folder-title", "organizationDeleteFolderTitle"},
      {"vorlaken.albums.organization.delete-folder-body", "organizationDeleteFolderBody"},
      {"vorlaken.albums.organization.promote-and-delete", "organizationPromoteAndDelete"},
      {"vorlaken.albums.organization.recursive-delete", "organizationRecursiveDelete"},
      {"vorlaken.albums.organization.error-title", "organizationErrorTitle"},
      {"vorlaken.albums.organization.error-body", "organizationErrorBody"},
      {"vorlaken.backup.setup.provider.on-device.warning", "backupSetupOnDeviceWarning"},
      {"vorlaken.backup.update.running.title", "backupUpdatingTitle"},
      {"vorlaken.backup.update.running.body", "backupUpdatingBody"},
      {"vorlaken.library.grid.layout", "mediaGridLayout"},
      {"vorlaken.library.grid.one-per-row", "mediaGridOnePerRow"},
      {"vorlaken.library.grid.two-per-row", "mediaGridTwoPerRow"},
      {"vorlaken.library.grid.three-per-row", "mediaGridThreePerRow"},
      {"vorlaken.library.smart-collections.title", "smartCollectionsTitle"},
      {"vorlaken.library.smart.all-items", "smartAllItemsTitle"},
      {"vorlaken.library.smart.recent", "smartRecentTitle"},
      {"vorlaken.library.smart.favorites", "smartFavoritesTitle"},
      {"vorlaken.library.smart.photos", "smartPhotosTitle"},
      {"vorlaken.library.smart.videos", "smartVideosTitle"},
      {"vorlaken.library.smart.live-photos", "smartLivePhotosTitle"},
      {"vorlaken.library.smart.recently-deleted", "smartRecentlyDeletedTitle"},
      {"vorlaken.library.recently-deleted.empty", "recentlyDeletedEmpty"},
      {"vorlaken.library.recently-deleted.local.title", "recentlyDeletedLocalTitle"},
      {"vorlaken.library.recently-deleted.local.body", "recentlyDeletedLocalBody"},
      {"vorlaken.library.recently-deleted.backup.title", "recentlyDeletedBackupTitle"},
      {"vorlaken.library.recently-deleted.backup.loading", "recentlyDeletedBackupLoading"},
      {"vorlaken.library.recently-deleted.backup.unavailable", "recentlyDeletedBackupUnavailable"},
      {"vorlaken.library.recently-deleted.backup.none", "recentlyDeletedBackupNone"},
      {"vorlaken.library.recently-deleted.backup.managed", "recentlyDeletedBackupManaged"},
      {"vorlaken.library.recently-deleted.empty-state.title", "recentlyDeletedEmptyTitle"},
      {"vorlaken.library.recently-deleted.empty-state.body", "recentlyDeletedEmptyBody"},
      {"vorlaken.library.recently-deleted.moved-date", "recentlyDeletedMovedDate"},
      {"vorlaken.library.recently-deleted.eligible-now", "recentlyDeletedEligibleNow"},
      {"vorlaken.library.recently-deleted.deletes-date", "recentlyDeletedDeletesDate"},
      {"vorlaken.library.recently-deleted.restore", "recentlyDeletedRestore"},
      {"vorlaken.library.recently-deleted.delete-now", "recentlyDeletedDeleteNow"},
      {"vorlaken.library.recently-deleted.delete.title", "recentlyDeletedDeleteTitle"},
      {"vorlaken.library.recently-deleted.delete.body", "recentlyDeletedDeleteBody"},
      {"vorlaken.library.recently-deleted.empty-confirm.title", "recentlyDeletedEmptyConfirmTitle"},
      {"vorlaken.library.recently-deleted.empty-confirm.body", "recentlyDeletedEmptyConfirmBody"},
      {"vorlaken.library.recently-deleted.failure.title", "recentlyDeletedFailureTitle"},
      {"vorlaken.library.recently-deleted.failure.body", "recentlyDeletedFailureBody"},
      {"vorlaken.library.recently-deleted.moving", "recentlyDeletedMoving"},
      {"vorlaken.library.recently-deleted.restoring", "recentlyDeletedRestoring"},
      {"vorlaken.library.recently-deleted.deleting", "recentlyDeletedDeleting"},
      {"vorlaken.library.recently-deleted.emptying", "recentlyDeletedEmptying"},
      {"vorlaken.library.recently-deleted.progress.known", "recentlyDeletedProgressKnown"},
      {"vorlaken.library.recently-deleted.progress.unknown", "recentlyDeletedProgressUnknown"},
      {"vorlaken.library.recently-deleted.move", "recentlyDeletedMove"},
      {"vorlaken.library.recently-deleted.move.title", "recentlyDeletedMoveTitle"},
      {"vorlaken.library.recently-deleted.move.body", "recentlyDeletedMoveBody"},
      {"vorlaken.library.smart.empty.title", "smartEmptyTitle"},
      {"vorlaken.library.smart.empty.body", "smartEmptyBody"},
      {"vorlaken.settings.media.import-originals", "settingsImportOriginals"},
      {"vorlaken.settings.media.private-camera", "settingsPrivateCamera"},
      {"vorlaken.settings.media.export", "settingsExport"},
      {"vorlaken.settings.appearance-accessibility.appearance", "settingsAppearance"},
      {"vorlaken.settings.appearance-accessibility.appearance-system", "settingsAppearanceSystem"},
      {"vorlaken.settings.appearance-accessibility.appearance-light", "settingsAppearanceLight"},
      {"vorlaken.settings.appearance-accessibility.appearance-dark", "settingsAppearanceDark"},
      {"vorlaken.settings.appearance-accessibility.language", "settingsLanguage"},
      {"vorlaken.settings.appearance-accessibility.accessibility", "settingsAccessibility"},
      {"vorlaken.settings.appearance-accessibility.accessibility-system",
       "settingsAccessibilitySystem"},
      {"vorlaken.settings.help-recovery.help-center", "settingsHelpCenter"},
      {"vorlaken.settings.library-deletion.action", "settingsDeleteCurrentLibrary"},
      {"vorlaken.settings.notifications.category.items-awaiting-backup",
       "settingsNotificationItemsAwaitingBackup"},
      {"vorlaken.settings.notifications.category.icloud-upload-delayed",
       "settingsNotificationICloudUploadDelayed"},
      {"vorlaken.settings.notifications.category.destination-unavailable",
       "settingsNotificationDestinationUnavailable"},
      {"vorlaken.settings.notifications.category.verification-review-due",
       "settingsNotificationVerificationReviewDue"},
      {"vorlaken.settings.notifications.category.restore-test-recommended",
       "settingsNotificationRestoreTestRecommended"},
      {"vorlaken.settings.notifications.category.backup-conflict",
       "settingsNotificationBackupConflict"},
      {"vorlaken.support-bundle.app.version", "supportBundleVersion"},
      {"vorlaken.support-bundle.app.build", "supportBundleBuild"},
      {"vorlaken.support-bundle.app.operating-system", "supportBundleOperatingSystem"},
      {"vorlaken.support-bundle.app.device-class", "supportBundleDeviceClass"},
      {"vorlaken.support-bundle.formats.backup", "supportBundleBackupFormat"},
      {"vorlaken.support-bundle.formats.metadata", "supportBundleMetadataFormat"},
      {"vorlaken.support-bundle.formats.diagnostics", "supportBundleDiagnosticsFormat"},
      {"vorlaken.support-bundle.exclusions.media", "supportBundleExclusionMedia"},
      {"vorlaken.support-bundle.exclusions.metadata", "supportBundleExclusionMetadata"},
      {"vorlaken.support-bundle.exclusions.secrets", "supportBundleExclusionSecrets"},
      {"vorlaken.support-bundle.exclusions.manifests", "supportBundleExclusionManifests"},
      {"vorlaken.support-bundle.exclusions.bookmarks", "supportBundleExclusionBookmarks"},
      {"vorlaken.support-bundle.exclusions.library-role", "supportBundleExclusionLibraryRole"},
      {"vorlaken.help.share-camera-privacy.title", "helpShareAndCameraPrivacyTitle"},
      {"vorlaken.help.share-camera-privacy.body", "helpShareAndCameraPrivacyBody"},
      {"vorlaken.help.recently-deleted-purge.title", "helpRecentlyDeletedAndPurgeTitle"},
      {"vorlaken.help.recently-deleted-purge.body", "helpRecentlyDeletedAndPurgeBody"},
      {"vorlaken.library-deletion.safety.backup-unavailable", "libraryDeletionBackupUnavailable"},
      {"vorlaken.library-deletion.safety.no-export-report", "libraryDeletionNoExportReport"},
      {"vorlaken.library-deletion.safety.review-backup", "libraryDeletionReviewBackup"},
      {"vorlaken.library-deletion.safety.return-to-export", "libraryDeletionReturnToExport"},
      {"vorlaken.library-deletion.safety.managed-backup-note", "libraryDeletionManagedBackupNote"},
      {"vorlaken.library-deletion.error.invalid-confirmation",
       "libraryDeletionInvalidConfirmation"},
      {"vorlaken.library-deletion.error.blocked", "libraryDeletionBlocked"},
      {"vorlaken.library-deletion.error.failed", "libraryDeletionFailed"},
      {"vorlaken.guided-photos-deletion.fact.imported", "guidedPhotosDeletionImported"},
      {"vorlaken.guided-photos-deletion.fact.destination-committed",
       "guidedPhotosDeletionDestinationCommitted"},
      {"vorlaken.guided-photos-deletion.fact.remote-upload-confirmed",
       "guidedPhotosDeletionRemoteUploadConfirmed"},
      {"vorlaken.guided-photos-deletion.fact.verified-when-written",
       "guidedPhotosDeletionVerifiedWhenWritten"},
      {"vorlaken.guided-photos-deletion.warning.no-separate-backup",
       "guidedPhotosDeletionNoSeparateBackup"},
      {"vorlaken.guided-photos-deletion.result.committed.title",
       "guidedPhotosDeletionCommittedTitle"},
      {"vorlaken.guided-photos-deletion.result.committed.body",
       "guidedPhotosDeletionCommittedBody"},
      {"vorlaken.guided-photos-deletion.result.cancelled.title",
       "guidedPhotosDeletionCancelledTitle"},
      {"vorlaken.guided-photos-deletion.result.cancelled.body",
       "guidedPhotosDeletionCancelledBody"},
      {"vorlaken.guided-photos-deletion.result.denied.title", "guidedPhotosDeletionDeniedTitle"},
      {"vorlaken.guided-photos-deletion.result.denied.body", "guidedPhotosDeletionDeniedBody"},
      {"vorlaken.guided-photos-deletion.result.source-unavailable.title",
       "guidedPhotosDeletionSourceUnavailableTitle"},
      {"vorlaken.guided-photos-deletion.result.source-unavailable.body",
       "guidedPhotosDeletionSourceUnavailableBody"},
      {"vorlaken.guided-photos-deletion.result.failed.title", "guidedPhotosDeletionFailedTitle"},
      {"vorlaken.guided-photos-deletion.result.failed.body", "guidedPhotosDeletionFailedBody"},
      {"vorlaken.details.albums.empty", "detailsNoAlbums"},
      {"vorlaken.share.error.unsupported-attachments", "shareUnsupportedAttachments"},
      {"vorlaken.share.error.staging-unavailable", "shareStagingUnavailable"},
      {"vorlaken.share.error.staging-failed", "shareStagingFailed"},
      {"vorlaken.share.error.staging-cancelled", "shareStagingCancelled"},
      {"vorlaken.recovery.app-code.body", "recoveryAppCodeRejectedBody"},
      {"vorlaken.recovery.authenticate", "recoveryAuthenticateAction"},
  };
  return names;
}

// Views into the catalogue's entries, not copies, in sorted order; a key that occurs twice is held
// once.
std::set<std::string_view> catalogueKeys() {
  std::set<std::string_view> keys;
  for (const CatalogueEntry& entry : catalogueEntries()) {
    keys.insert(entry.key);
  }
  return keys;
}

TEST(StringCatalogue, AccessorsFollowTheRuleOrTheirListedName) {
  // The size is fixed so that a row added, lost or entered twice is noticed; a new exception means
  // raising this number too.
  ASSERT_EQ(namedAccessors().size(), 136U);
  std::size_t named = 0;
  for (const CatalogueEntry& entry : catalogueEntries()) {
    SCOPED_TRACE(entry.key);
    const auto found = namedAccessors().find(std::string(entry.key));
    if (found != namedAccessors().end()) {
      ++named;
      EXPECT_EQ(entry.accessorName, found->second);
    } else {
      // Only keys outside the list are held to the rule, so an accessor that strays from it has to
      // be entered in namedAccessors().
      EXPECT_EQ(entry.accessorName, accessorByRule(entry.key));
    }
    // The name is only a string. Calling the accessor shows that the function stored beside it
    // makes a resource for the same key, which two swapped functions would not.
    EXPECT_EQ(entry.accessor().key(), entry.key);
  }
  // Fails when the list holds a key that the catalogue does not have: with one such row, 135 keys
  // are met and 136 are listed. The loop alone would pass, since it visits only catalogue keys.
  EXPECT_EQ(named, namedAccessors().size());
}

TEST(StringCatalogue, KeysAreUniqueAndWellFormed) {
  // Two to five segments after the prefix, so three to six in all, the same bounds as in
  // isWellFormedCatalogueKey(). This is a second statement of the grammar that does not call that
  // function, so the two have to be changed together.
  const std::regex grammar("vorlaken(\\.[a-z0-9]+(-[a-z0-9]+)*){2,5}");
  const auto entries = catalogueEntries();
  ASSERT_EQ(entries.size(), VorlakenStrings::catalogueKeyCount);
  std::set<std::string_view> accessors;
  for (const CatalogueEntry& entry : entries) {
    SCOPED_TRACE(entry.key);
    // Iterators, because std::regex_match() takes no string_view; it has to match the whole key,
    // so nothing may stand before or after the pattern.
    EXPECT_TRUE(std::regex_match(entry.key.begin(), entry.key.end(), grammar));
    accessors.insert(entry.accessorName);
  }
  // Sets drop repeats, so a size below the number of entries means that two entries share a key
  // or, on the next line, an accessor name.
  EXPECT_EQ(catalogueKeys().size(), entries.size());
  EXPECT_EQ(accessors.size(), entries.size());
  // Keys of our own stand after the published list.
  ASSERT_EQ(entries.size(), publishedKeyCount + std::size(ownKeys));
  // With indexes from 0, the published keys are 0 to 873 and the program's own 874 to 879. The
  // size check above keeps the index inside the entries.
  for (std::size_t index = 0; index < std::size(ownKeys); ++index) {
    EXPECT_EQ(entries[publishedKeyCount + index].key, ownKeys[index]);
  }
}

TEST(StringCatalogue, InterfaceResourcesAreThePublishedListAndNothingElse) {
  const auto resources = VorlakenStrings::interfaceResources();
  // Stops the test here if the list is short, as the positions below index into it without another
  // check.
  ASSERT_EQ(resources.size(), publishedKeyCount);
  EXPECT_EQ(VorlakenStrings::interfaceResourceCount, publishedKeyCount);
  std::set<std::string> keys;
  for (const LocalizedStringResource& resource : resources) {
    keys.insert(resource.key());
  }
  EXPECT_EQ(keys.size(), publishedKeyCount);
  // interfaceResources() cuts the catalogue off after interfaceResourceCount entries, so a key of
  // the program's own would get in if it were placed among the published ones or if that count
  // were raised.
  for (const char* key : ownKeys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(keys.count(key), 0U);
    // Out of the list, but still a key with its accessor and texts.
    EXPECT_EQ(catalogueKeys().count(key), 1U);
  }

  // The published order as runs of one family each, entries counted from 1: a whole family, or
  // the stretch of one family's keys that stands there.
  struct Run {
    // Both ends belong to the run: {1, 97} is 97 keys and {98, 98} a single one.
    std::size_t first;
    std::size_t last;
    const char* family;
  };
  // A family may come up in several runs: library starts at 144, 558, 624 and 668, and settings at
  // 385, 490, 535 and 548. The runs have to stand in rising order and leave no gap, and none may
  // end past 874, since the loop below reads the resource at each position.
  const Run runs[] = {
      {1, 97, "recovery"},
      {98, 98, "brand"},
      {99, 101, "privacy"},
      {102, 118, "locked"},
      {119, 122, "navigation"},
      {123, 138, "onboarding"},
      {139, 143, "setup"},
      {144, 145, "library"},
      {146, 176, "albums"},
      {177, 195, "selection"},
      {196, 200, "album"},
      {201, 384, "backup"},
      {385, 410, "settings"},
      {411, 441, "support-bundle"},
      {442, 475, "help"},
      {476, 489, "about"},
      {490, 508, "settings"},
      {509, 534, "library-deletion"},
      {535, 540, "settings"},
      {541, 547, "notification"},
      {548, 548, "settings"},
      {549, 551, "separate-library"},
      {552, 557, "generic"},
      {558, 595, "library"},
      {596, 623, "guided-photos-deletion"},
      {624, 625, "library"},
      {626, 667, "details"},
      {668, 680, "library"},
      {681, 681, "media-import"},
      {682, 702, "photos-import"},
      {703, 744, "files-import"},
      {745, 784, "files-export"},
      {785, 823, "photos-export"},
      {824, 841, "share-export"},
      {842, 843, "recovery-required"},
      {844, 847, "share"},
      {848, 853, "share-inbox"},
      {854, 863, "share-import"},
      {864, 874, "viewer"},
  };
  // The position where the next run has to start. After {1, 97} it is 98, so a gap or an overlap
  // between two rows stops the test at the second of them.
  std::size_t next = 1;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.first);
    ASSERT_EQ(run.first, next);
    for (std::size_t position = run.first; position <= run.last; ++position) {
      SCOPED_TRACE(resources[position - 1].key());
      // Positions count from 1 and the vector from 0, hence the minus one. Only the family is
      // compared here, so two keys of one family could change places unseen; the checkpoints in
      // the next test fix single keys.
      EXPECT_EQ(familyOf(resources[position - 1].key()), run.family);
    }
    next = run.last + 1;
  }
  // The last run ends at 874 and leaves 875 here. A smaller number would mean that keys at the end
  // of the list belong to no run.
  EXPECT_EQ(next, publishedKeyCount + 1);
}

TEST(StringCatalogue, ListsFamilyRecoveryFirstAndKeepsThePublishedPositions) {
  const auto resources = VorlakenStrings::interfaceResources();
  ASSERT_EQ(resources.size(), publishedKeyCount);
  struct Checkpoint {
    std::size_t position;  // from 1
    const char* key;
  };
  // Many of these are the two sides of a border between runs, such as 97 and 98, 145 and 146, or
  // 384 and 385; 672 to 677 fix a stretch inside one family key by key. The rows are not in rising
  // order (490 comes after 745), which does not matter, as each is looked up alone.
  const Checkpoint checkpoints[] = {
      {1, "vorlaken.recovery.action.cancel-restore"},
      {97, "vorlaken.recovery.use-snapshot.action"},
      {98, "vorlaken.brand.display-name"},
      {99, "vorlaken.privacy.screen-capture.visible"},
      {145, "vorlaken.library.empty.body"},
      {146, "vorlaken.albums.empty.title"},
      {384, "vorlaken.backup.issue.envelope-invalid"},
      {385, "vorlaken.settings.lock-now"},
      {410, "vorlaken.settings.diagnostics.create-support-bundle"},
      {548, "vorlaken.settings.create-separate-library"},
      {558, "vorlaken.library.smart-collections.title"},
      {624, "vorlaken.library.smart.empty.title"},
      {672, "vorlaken.library.load-more.error"},
      {673, "vorlaken.library.grid.layout"},
      {674, "vorlaken.library.grid.one-per-row"},
      {675, "vorlaken.library.grid.two-per-row"},
      {676, "vorlaken.library.grid.three-per-row"},
      {677, "vorlaken.library.media.photo"},
      {680, "vorlaken.library.favorite"},
      {681, "vorlaken.media-import.add"},
      {702, "vorlaken.photos-import.error.body"},
      {703, "vorlaken.files-import.add"},
      {704, "vorlaken.files-import.activity"},
      {745, "vorlaken.files-export.activity"},
      {490, "vorlaken.settings.backup-recovery.title"},
      {508, "vorlaken.settings.library-deletion.footer"},
      {535, "vorlaken.settings.notifications.category.items-awaiting-backup"},
      {540, "vorlaken.settings.notifications.category.backup-conflict"},
      {595, "vorlaken.library.recently-deleted.move.body"},
      {625, "vorlaken.library.smart.empty.body"},
      {668, "vorlaken.library.loading"},
      {842, "vorlaken.recovery-required.title"},
      {843, "vorlaken.recovery-required.body"},
      {874, "vorlaken.viewer.position-format"},
  };
  for (const Checkpoint& c : checkpoints) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(resources[c.position - 1].key(), c.key);
  }
  // The dot after "recovery" is part of the pattern, so "vorlaken.recovery-required.title" at
  // position 842 does not count as a member.
  const std::regex recoveryFamily("vorlaken\\.recovery\\..*");
  for (std::size_t index = 0; index < publishedKeyCount; ++index) {
    SCOPED_TRACE(resources[index].key());
    // An equality, not a one-way check: the first 97 resources, index 0 to 96, must match and the
    // other 777 must not, so a recovery key further down the list fails as well.
    EXPECT_EQ(std::regex_match(resources[index].key(), recoveryFamily), index < 97);
  }
}

TEST(StringCatalogue, EntriesAreWhatTheirAccessorsMake) {
  // Has to be set up before the resources are made, because internal::resource() takes the locale
  // and the bundle from the configuration in force at that moment. The variable has a name so that
  // it lives to the end of the test; an unnamed temporary would be gone after this statement.
  const testing_support::ScopedStringsConfiguration configuration(
      testing_support::installedBundle(), {"ja-JP"}, "ja_JP");
  const auto resources = VorlakenStrings::interfaceResources();
  const auto entries = catalogueEntries();
  // The resources are the shorter list, 874 against 880 entries; the loop runs over them, so an
  // entry must exist at each of their indexes. The program's own keys are not compared here.
  ASSERT_LE(resources.size(), entries.size());
  for (std::size_t index = 0; index < resources.size(); ++index) {
    SCOPED_TRACE(entries[index].key);
    EXPECT_EQ(resources[index], entries[index].accessor());
  }
  // The first resource stands for the rest, as one configuration served for all. The locale comes
  // from currentLocale() of the system language, not from the language chosen for the interface.
  EXPECT_EQ(resources.front().locale(), icu::Locale("ja_JP"));
  EXPECT_EQ(resources.front().bundleURL(), testing_support::installedBundle());
}

TEST(StringCatalogue, AccessorsAreNamedAsPublished) {
  struct Case {
    LocalizedStringResource (*accessor)();
    const char* key;
  };
  // These rows name the functions themselves, where the test over the whole catalogue compares
  // name strings; if one is renamed, this no longer compiles. They take in the words with their
  // own spelling (lockedActionFaceID, backupIndependenceICloudAccount, helpMoveToNewIPhoneTitle),
  // a word of digits (settingsAutoLock30Seconds) and names from the list of exceptions, such as
  // detailsNoAlbums.
  const Case cases[] = {
      {VorlakenStrings::recoveryCredentialKind, "vorlaken.recovery.credential-kind"},
      {VorlakenStrings::recoveryCredentialTitle, "vorlaken.recovery.credential.title"},
      {VorlakenStrings::recoveryInspectCardBody, "vorlaken.recovery.inspect-card.body"},
      {VorlakenStrings::recoveryAuthenticateAction, "vorlaken.recovery.authenticate"},
      {VorlakenStrings::recoveryAppCodeRejectedBody, "vorlaken.recovery.app-code.body"},
      {VorlakenStrings::recoveryAppCodeTitle, "vorlaken.recovery.app-code.title"},
      {VorlakenStrings::shareStagingFailed, "vorlaken.share.error.staging-failed"},
      {VorlakenStrings::shareInboxDiscard, "vorlaken.share-inbox.discard"},
      {VorlakenStrings::recoveryRequiredBody, "vorlaken.recovery-required.body"},
      {VorlakenStrings::lockedActionFaceID, "vorlaken.locked.action.face-id"},
      {VorlakenStrings::backupIndependenceICloudAccount,
       "vorlaken.backup.independence.icloud-account"},
      {VorlakenStrings::helpMoveToNewIPhoneTitle, "vorlaken.help.move-to-new-iphone.title"},
      {VorlakenStrings::settingsAutoLock30Seconds, "vorlaken.settings.auto-lock.30-seconds"},
      {VorlakenStrings::organizationAdd, "vorlaken.albums.organization.add"},
      {VorlakenStrings::backupUpdatingTitle, "vorlaken.backup.update.running.title"},
      {VorlakenStrings::backupSetupOnDeviceWarning,
       "vorlaken.backup.setup.provider.on-device.warning"},
      {VorlakenStrings::detailsNoAlbums, "vorlaken.details.albums.empty"},
      {VorlakenStrings::mediaImportAdd, "vorlaken.media-import.add"},
      {VorlakenStrings::filesExportDestinationUnavailableTitle,
       "vorlaken.files-export.destination-unavailable.title"},
      {VorlakenStrings::viewerPositionFormat, "vorlaken.viewer.position-format"},
      {VorlakenStrings::recoveryCompletedWithIssuesBody,
       "vorlaken.recovery.completed-with-issues.body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.accessor().key(), c.key);
  }
}

// Everything the desktop program shows from the catalogue.
const char* const desktopKeys[] = {
    "vorlaken.recovery.choose-package.action",
    "vorlaken.recovery.choose-package.body",
    "vorlaken.recovery.first-launch.footnote",
    "vorlaken.recovery.credential.title",
    "vorlaken.recovery.credential.body",
    "vorlaken.recovery.credential-kind",
    "vorlaken.backup.factor.passphrase",
    "vorlaken.backup.factor.recovery-key",
    "vorlaken.recovery.prompt.backup-passphrase",
    "vorlaken.recovery.prompt.recovery-key",
    "vorlaken.recovery.inspect.action",
    "vorlaken.recovery.inspecting",
    "vorlaken.recovery.action.cancel-restore",
    "vorlaken.recovery.snapshots.title",
    "vorlaken.recovery.branch.fork.title",
    "vorlaken.recovery.branch.fork.body",
    "vorlaken.recovery.fact.items",
    "vorlaken.recovery.fact.resources",
    "vorlaken.recovery.payload.complete",
    "vorlaken.recovery.payload.incomplete",
    "vorlaken.files-export.start",
    "vorlaken.files-export.choose-destination",
    "vorlaken.files-export.running",
    "vorlaken.files-export.completed.title",
    "vorlaken.files-export.issues.title",
    "vorlaken.files-export.exported",
    "vorlaken.recovery.completed-with-issues.body",
    "vorlaken.recovery.choose-another-package.action",
    "vorlaken.files-export.folder",
    "vorlaken.recovery.show-folder.failed.title",
    "vorlaken.recovery.show-folder.failed.body",
    "vorlaken.recovery.stopping",
    "vorlaken.recovery.staging-left-behind.title",
    "vorlaken.recovery.staging-left-behind.body",
    "vorlaken.viewer.position-format",
    "vorlaken.recovery.failure.cancelled.title",
    "vorlaken.recovery.failure.cancelled.body",
    "vorlaken.recovery.failure.wrong-passphrase.title",
    "vorlaken.recovery.failure.wrong-passphrase.body",
    "vorlaken.recovery.failure.wrong-key.title",
    "vorlaken.recovery.failure.wrong-key.body",
    "vorlaken.recovery.failure.invalid-package.title",
    "vorlaken.recovery.failure.invalid-package.body",
    "vorlaken.recovery.failure.unavailable.title",
    "vorlaken.recovery.failure.unavailable.body",
    "vorlaken.recovery.failure.integrity.title",
    "vorlaken.recovery.failure.integrity.body",
    "vorlaken.recovery.failure.generic.title",
    "vorlaken.recovery.failure.generic.body",
    "vorlaken.files-export.destination-unavailable.title",
    "vorlaken.files-export.destination-unavailable.body",
};

// Each of these texts is filled with this many numbers.
const std::map<std::string, std::size_t> formatKeys{
    {"vorlaken.viewer.position-format", 2},
    {"vorlaken.recovery.completed-with-issues.body", 4},
};

TEST(StringTables, EveryLanguageHasEveryTextTheDesktopShows) {
  const std::set<std::string_view> keys = catalogueKeys();
  const std::filesystem::path bundle = testing_support::installedBundle();
  // The same list that the lookup at run time accepts as directory names, so a language added to
  // it needs a table in the bundle or this test fails.
  for (const std::string_view identifier : VorlakenStrings::launchLocaleIdentifiers) {
    SCOPED_TRACE(identifier);
    const auto bytes = testkit::readFile(bundle / (std::string(identifier) + ".lproj") /
                                         std::string(VorlakenStringTable::fileName));
    // An error thrown here fails the test. At run time openTable() turns the same error into a
    // missing table, and the window would show English with nothing to say why. The cast only lets
    // the bytes be viewed as characters.
    const VorlakenStringTable table = VorlakenStringTable::parse(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    for (const char* key : desktopKeys) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(keys.count(key));
      const auto text = table.text(key);
      // A missing text would be covered up at run time, where localizedString() falls back to
      // English. The check also has to come before the text is read below, which needs a value.
      ASSERT_TRUE(text.has_value());
      EXPECT_FALSE(text->empty());
      if (const auto format = formatKeys.find(key); format != formatKeys.end()) {
        // With parentheses this is format->second elements of value 7, so two sevens for the
        // viewer position and four for the recovery text; braces would mean a list of the two
        // values instead.
        const std::vector<std::int64_t> arguments(format->second, 7);
        // A translation whose placeholders cannot be filled gives no value. filledText() then goes
        // on to the English text, so at run time the only sign would be a line in the wrong
        // language.
        EXPECT_TRUE(VorlakenStrings::internal::filledFormat(
                        *text, arguments, icu::Locale(std::string(identifier).c_str()))
                        .has_value());
      }
    }
    // A misspelt key would never be shown.
    for (const auto& [key, text] : table.entries()) {
      // The other direction: a table may leave out catalogue keys that are not in desktopKeys, but
      // may not hold a key that the catalogue lacks.
      SCOPED_TRACE(key);
      EXPECT_TRUE(keys.count(key));
    }
  }
}

}  // namespace
}  // namespace vorlaken
