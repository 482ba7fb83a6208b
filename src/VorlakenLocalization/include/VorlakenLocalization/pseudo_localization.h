#pragma once

#include <string>
#include <string_view>

#include "VorlakenLocalization/localized_string_resource.h"

namespace vorlaken {

// Pseudo-localization: a text made visibly foreign and longer, to find texts that are not looked
// up and layouts that cannot grow.
namespace VorlakenPseudoLocalization {

// The text of `resource` between "⟦" and "⟧", every basic Latin letter replaced by an accented
// look-alike ("a" by "å"), and "ː" after every second letter of any script, counted over the whole
// text. Characters are grapheme clusters; a letter is one whose first code point is Alphabetic.
// An empty text, and the brand display name's text, come back unchanged. Only the resource's key
// is read.
std::string expanded(std::string_view text, const LocalizedStringResource& resource);

}  // namespace VorlakenPseudoLocalization

}  // namespace vorlaken
