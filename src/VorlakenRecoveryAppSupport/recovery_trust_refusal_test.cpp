/*
 * Compares whole explanations with expected sentences, one table row for each refusal, and checks
 * concernsTrust() beside them. The paths are only text, so nothing has to exist on disk. Because
 * the sentences are matched in full, a change of wording, spacing or punctuation has to be made
 * here too.
 */
#include "VorlakenRecoveryAppSupport/recovery_trust_refusal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorlaken {
namespace {

using Refusal = VorlakenRecoveryTrustRefusal;
using Reason = Refusal::Reason;
using Entry = Refusal::Entry;

TEST(TrustRefusal, ExplainsWhichEntryAndWhatIsWrongWithIt) {
  // The inner braces of a row fill the refusal in the order path, reason, entry; the flag and the
  // sentence are what its two methods must answer.
  struct Case {
    Refusal refusal;
    bool concernsTrust;
    std::string explanation;
  };
  // In the last row the escape byte 0x1B and the newline 0x0A each become one question mark, while
  // the printable [2J between them stays, which gives /tmp/a?[2J?b.
  const std::vector<Case> cases = {
      {{"/home/ann/proj/build", Reason::groupWritable, Entry::directory},
       true,
       "The folder /home/ann/proj/build can be changed by other members of its group, so Vorlaken "
       "Recovery will not use the program and texts inside it."},
      {{"/home/ann/.local", Reason::othersWritable, Entry::directory},
       true,
       "The folder /home/ann/.local can be changed by any user of this computer, so Vorlaken "
       "Recovery will not use the program and texts inside it."},
      {{"/home/ann/proj", Reason::accessListWritable, Entry::directory},
       true,
       "The folder /home/ann/proj can be changed by another user or group through its access "
       "control list, so Vorlaken Recovery will not use the program and texts inside it."},
      {{"/opt/vr/resources/bin/vorlaken-recovery", Reason::accessListWritable, Entry::file},
       true,
       "The file /opt/vr/resources/bin/vorlaken-recovery can be changed by another user or group "
       "through its access control list, so Vorlaken Recovery will not use it."},
      {{"/srv/shared", Reason::anotherOwner, Entry::directory},
       true,
       "The folder /srv/shared belongs to another user, who could change it, so Vorlaken Recovery "
       "will not use the program and texts inside it."},
      {{"/opt/vr/resources/bin/vorlaken-recovery", Reason::groupWritable, Entry::file},
       true,
       "The file /opt/vr/resources/bin/vorlaken-recovery can be changed by other members of its "
       "group, so Vorlaken Recovery will not use it."},
      {{"/tmp/vr", Reason::anotherOwner, Entry::symbolicLink},
       true,
       "The link /tmp/vr belongs to another user, who could change it, so Vorlaken Recovery will "
       "not follow it."},
      {{"/opt/vr/resources", Reason::missingOrUnusable, Entry::directory},
       false,
       "Vorlaken Recovery cannot find a usable file or folder at /opt/vr/resources."},
      // A name someone else chose must not drive the terminal the explanation is printed to.
      {{"/tmp/a\x1b[2J\nb", Reason::anotherOwner, Entry::directory},
       true,
       "The folder /tmp/a?[2J?b belongs to another user, who could change it, so Vorlaken Recovery "
       "will not use the program and texts inside it."},
  };
  for (const Case& c : cases) {
    // Two rows share the path of the program file, so for those the compared sentences in the
    // failure tell which row it was.
    SCOPED_TRACE(c.refusal.path.string());
    EXPECT_EQ(c.refusal.concernsTrust(), c.concernsTrust);
    // An EXPECT lets the loop go on, so one wrong sentence does not hide the rows after it.
    EXPECT_EQ(c.refusal.explanation(), c.explanation);
  }
}

}  // namespace
}  // namespace vorlaken
