// One conversion's outputs written while its frame is still being decoded.
#pragma once

#include "conversion/ConversionRun.h"
#include "conversion/ExrLoader.h"

namespace quorvel {

// Decodes the strips of `reader` into `image` and writes the text, binary and check-image outputs
// of `report.paths` from the strips decoded so far, on `threads` threads (the caller's among
// them). Every thread takes the first piece of work that is ready of: the next strips for the
// binary output (which also finds the check image's channel ranges), the check image once every
// range is known, a strip to decode, the next strips for the text. So the check image starts as
// early as it can, and the rest of the text is written beside it; the thread that takes it
// compresses it in pieces on `threads` threads of its own (see PngRgbEncoder::WriteAllRows). Each output is a sequence
// of appends, so its bytes are those of the whole-image exporters. The outputs are put in place
// in the order text, binary, check image: a check image finished first waits, whole in its
// temporary, for the binary output to be in place.
//
// A strip that cannot be decoded stops the work: every output is abandoned, leaving the earlier
// files as they were and no temporary, and the reader's exception is rethrown. Otherwise failed
// outputs go to `report.failures` in the order text, binary, check image, and the time each part
// of the work took to `report.stageSeconds`.
void RunStripPipeline(RgbaFrameReader& reader, const RgbaImage& image, unsigned threads, ConversionReport& report);

}  // namespace quorvel
