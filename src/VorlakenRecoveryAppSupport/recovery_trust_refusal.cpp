/*
 * Builds the one sentence that tells a person why a path was refused. explanation() first splits
 * off refusals that are not about trust, then joins four pieces: the kind of entry, the cleaned
 * path, the fault and the consequence. The pieces carry their own spaces and commas, so they read
 * properly only in that order.
 */
#include "VorlakenRecoveryAppSupport/recovery_trust_refusal.h"

#include <string_view>

namespace vorlaken {

namespace {

using Reason = VorlakenRecoveryTrustRefusal::Reason;
using Entry = VorlakenRecoveryTrustRefusal::Entry;

// The path as it may be shown on one line: a folder name that someone else chose could otherwise
// move the cursor or clear the terminal the self-test prints to.
std::string printable(const std::filesystem::path& path) {
  std::string text = path.string();
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up stay as they are, so UTF-8 names remain readable; the cast keeps them
    // from comparing as negative where char is signed.
    if (byte < 0x20 || byte == 0x7F) {
      c = '?';
    }
  }
  return text;
}

std::string_view nameOf(Entry entry) {
  switch (entry) {
    case Entry::directory:
      return "The folder ";
    case Entry::file:
      return "The file ";
    case Entry::symbolicLink:
      return "The link ";
  }
  return "The file ";
}

std::string_view faultOf(Reason reason) {
  switch (reason) {
    case Reason::anotherOwner:
      return " belongs to another user, who could change it";
    case Reason::groupWritable:
      return " can be changed by other members of its group";
    case Reason::othersWritable:
      return " can be changed by any user of this computer";
    case Reason::accessListWritable:
      return " can be changed by another user or group through its access control list";
    case Reason::missingOrUnusable:
      break;
  }
  // A missing or unusable entry has no fault to word: concernsTrust() is false for it, so
  // explanation() has returned before asking.
  return "";
}

std::string_view consequenceFor(Entry entry) {
  switch (entry) {
    case Entry::directory:
      return ", so Vorlaken Recovery will not use the program and texts inside it.";
    case Entry::file:
      return ", so Vorlaken Recovery will not use it.";
    case Entry::symbolicLink:
      return ", so Vorlaken Recovery will not follow it.";
  }
  return ".";
}

}  // namespace

std::string VorlakenRecoveryTrustRefusal::explanation() const {
  if (!concernsTrust()) {
    return "Vorlaken Recovery cannot find a usable file or folder at " + printable(path) + ".";
  }
  return std::string(nameOf(entry)) + printable(path) + std::string(faultOf(reason)) +
         std::string(consequenceFor(entry));
}

}  // namespace vorlaken
