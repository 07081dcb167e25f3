/*
 * Decides, before anything is converted, which inputs of a batch are converted, which are repeats
 * and which are refused. PlanInputs first indexes the inputs by place and by file identity, then
 * goes through them in order, checking each against those indexes and the decisions already made.
 * The first pass has to be complete before the second, because an output may replace an input that
 * comes later in the list. OutputFolders takes indices such as those in toConvert and gives the
 * distinct folders they write to.
 */
#include "cli/InputPlan.h"

#include "os/FileIdentity.h"

#include <map>
#include <set>

namespace quorvel {

// Needs one entry in outputPaths for each input. Each index ends up in toConvert, in refused or in
// the count of repeats, and in just one of them.
InputPlan PlanInputs(const std::vector<std::string>& inputs, const std::vector<OutputPaths>& outputPaths) {
    InputPlan plan;
    PlaceKeys places;
    std::map<std::string, std::size_t> inputAt;      // an input's place: its first index
    std::map<std::string, std::size_t> inputWithId;  // an existing input's identity: its first index
    std::vector<std::string> fileKeys(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        fileKeys[i] = ExistingFileKey(inputs[i]);
        // emplace leaves an entry that is already there, so a place named twice keeps its first
        // index.
        inputAt.emplace(places.Of(inputs[i]), i);
        if (!fileKeys[i].empty()) inputWithId.emplace(fileKeys[i], i);
    }
    // The input an output path would replace, if any.
    auto inputReplacedBy = [&](const std::string& output) -> const std::size_t* {
        // The place is tried first, as it also finds inputs that do not exist; identity then finds
        // an existing output that is an input under another name.
        if (const auto at = inputAt.find(places.Of(output)); at != inputAt.end()) return &at->second;
        const std::string id = ExistingFileKey(output);
        if (const auto same = inputWithId.find(id); !id.empty() && same != inputWithId.end()) return &same->second;
        return nullptr;
    };

    std::map<std::string, std::size_t> writerOf;  // the text output's place: the input writing it
    std::set<std::string> missing;                // the places of inputs that do not exist
    std::set<std::string> refusedFiles;           // the identities of the inputs refused
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (fileKeys[i].empty()) {
            if (missing.insert(places.Of(inputs[i])).second)
                plan.toConvert.push_back(i);
            else
                ++plan.repeats;
            continue;
        }
        // A file refused for its folder or for replacing an input counts as a repeat when named
        // again, so that reason is given once.
        if (refusedFiles.count(fileKeys[i]) != 0) {
            ++plan.repeats;
            continue;
        }
        const OutputPaths& outputs = outputPaths[i];
        std::string refusal;
        if (const std::string folder = SplitFolder(outputs.textPath).first; IsSystemFolder(folder)) {
            refusal = "not converted: its outputs would go into " + (folder == "." ? std::string("./") : folder) +
                      ", a folder of devices, not files: give an output folder with -o";
        } else {
            for (const std::string* output : outputs.All()) {
                const std::size_t* replaced = inputReplacedBy(*output);
                if (!replaced) continue;
                const std::size_t j = *replaced;
                // fileKeys[i] is not empty at this point, so an input j that does not exist is
                // never taken for the input itself.
                refusal = "not converted: its output " + *output +
                          (fileKeys[j] == fileKeys[i] ? " is the input itself"
                           : inputs[j] == *output     ? " is an input"
                                                      : " is the input " + inputs[j]);
                break;
            }
        }
        if (!refusal.empty()) {
            refusedFiles.insert(fileKeys[i]);
            plan.refused.emplace_back(i, std::move(refusal));
            continue;
        }
        // Refused inputs have left the loop by now and claim no outputs. If inputs 0 and 2 share a
        // place, writer still points to 0 when 2 arrives: 2 is a repeat if both are the same file,
        // and refused if not.
        const auto [writer, isNew] = writerOf.emplace(places.Of(outputs.textPath), i);
        if (isNew)
            plan.toConvert.push_back(i);
        else if (fileKeys[writer->second] == fileKeys[i])
            ++plan.repeats;
        else
            plan.refused.emplace_back(i, "not converted: its outputs are those of " + inputs[writer->second]);
    }
    return plan;
}

std::vector<std::string> OutputFolders(const std::vector<OutputPaths>& outputs,
                                       const std::vector<std::size_t>& indices) {
    std::vector<std::string> folders;
    std::set<std::string> seen;
    PlaceKeys places;
    for (const std::size_t index : indices) {
        std::string folder = SplitFolder(outputs[index].textPath).first;
        // Folders are compared by place but returned as spelled, so two spellings of one folder
        // give only the first.
        if (seen.insert(places.OfFolder(folder)).second) folders.push_back(std::move(folder));
    }
    return folders;
}

}  // namespace quorvel
