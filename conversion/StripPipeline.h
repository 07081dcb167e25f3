// One conversion's frame decoded strip by strip and handed to its outputs: the one pipeline of
// every run, on one schedule or another.
#pragma once

#include "conversion/ConversionReport.h"
#include "conversion/write/Exporters.h"
#include "conversion/read/ExrLoader.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

// One output of the pipeline: its stage names in the report, its path, and how it is started.
struct PipelineOutput {
    const char* name;  // "text": its busy seconds; "text done at": when it was in place
    const char* doneAt;
    std::string path;
    // Given the pipeline's idle threads, for an exporter whose completion can use them.
    std::function<std::unique_ptr<Exporter>(ThreadLender& idleThreads)> start;
    // Among the work that is ready, an output of lower rank is served first; decoding has
    // kDecodeRank. So an output ranked before decoding takes each strip as soon as it is
    // decoded, and one ranked after it only when no strip can be taken for decoding.
    int rank;
};
inline constexpr int kDecodeRank = 0;

// How the work is laid out in time.
struct PipelineSchedule {
    // Threads that decode and write (the caller's among them); each takes the first piece of work
    // that is ready, by rank. At least 1.
    unsigned threads = 1;
    // Every strip decoded before any output is opened, and each output opened only once the one
    // before it is in place: each output complete, closed and in place before the next is opened,
    // as the dialog has always written them. Otherwise every output is opened at the start and
    // written from the strips decoded so far.
    bool inTurn = false;
};

// How the pipeline ended.
enum class PipelineEnd {
    Done,           // every strip decoded; the outputs' failures are in the report
    DecoderGaveUp,  // the chunk decoder could not decode a strip: nothing was put in place
};

// Decodes the strips of `reader` into its image and writes `outputs` from the strips decoded so
// far, on `schedule`. Each output is appended to in order, so its bytes are those of the whole
// frame written at once. The outputs are put in place in their order in `outputs`: one finished
// early waits, whole in its temporary, for those before it. `beforeOutputs` is called once, just
// before the first output is opened.
//
// A strip that cannot be decoded stops the work: every output is abandoned, leaving the earlier
// files as they were and no temporary, and the reader's exception is rethrown (or DecoderGaveUp
// returned). Otherwise failed outputs go to `report.failures` in the order of `outputs`, and the
// time each part of the work took to `report.stageSeconds`: "decode", each output's busy time,
// "decoded at" and each output's "done at".
PipelineEnd RunStripPipeline(RgbaFrameReader& reader, const std::vector<PipelineOutput>& outputs,
                             const PipelineSchedule& schedule, const std::function<void()>& beforeOutputs,
                             ConversionReport& report);

}  // namespace quorvel
