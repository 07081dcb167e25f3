// A batch's inputs planned before any is converted: which are converted, which are the same file
// named again, which are refused and why; and the folders their outputs go to.
#pragma once

#include "conversion/OutputPaths.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

// What becomes of each input of a batch before any is converted.
struct InputPlan {
    std::vector<std::size_t> toConvert;  // indices into the inputs, in order
    std::size_t repeats = 0;             // the same file named again: converted once
    // Inputs not converted (an earlier, different one writes the same outputs; an output would
    // replace an input; the outputs would go where no file belongs), with the reason of each.
    std::vector<std::pair<std::size_t, std::string>> refused;
};

// The three outputs share their base, and each output kind has its own ending, so two inputs
// write the same outputs exactly when their text outputs are the same place. An input that does
// not exist writes nothing, so it takes no outputs from a later one; named twice, it is still
// tried (and reported) once.
//
// No output may replace an input of the batch, its own or another's: each output is compared
// with every input by place (the folder's identity and the name, so "here/a_txt.txt" is
// "a_txt.txt" when here is a link to "."), and by identity when it exists (a link or a second
// name of an input). An input that does not exist yet counts too, as the output would then be
// read in its place. The input that would write such an output is not converted; the other is.
// outputs[i] are where inputs[i] would write.
InputPlan PlanInputs(const std::vector<std::string>& inputs, const std::vector<OutputPaths>& outputs);

// The folders the outputs of the inputs at `indices` go to, each once, as the first of them
// spells it.
std::vector<std::string> OutputFolders(const std::vector<OutputPaths>& outputs,
                                       const std::vector<std::size_t>& indices);

}  // namespace quorvel
