// The table of the dense product's kernels, one entry per kernel and form with every field named,
// and the choice among them: by name for DISTMATRIX_KERNEL and productkernels, or the kernel that
// this processor runs best. The micro-kernels and packers come from kernels/, one file per
// instruction set.
#include "dense/kerneltable.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/kernel.h"
#include "productkernels.h"
#include "settings.h"

namespace distmatrix {

using productkernels::Kernel;
using productkernels::LoopOrder;

namespace {

bool always() { return true; }
bool fullWidthVectors() { return !productkernels::halfWidthVectors(); }
bool broadcastTakesNoArithmeticSlot() { return !productkernels::broadcastTakesArithmeticSlot(); }

// Every kernel and form of this build: the kernels in order of preference, the preferred last
// (AVX-512 wherever the processor has it), each kernel's own form first and then the forms that
// some processors run in its place. Built at the first use, after the kernel files' constants.
const std::vector<Kernel>& kernelTable() {
    namespace kernels = productkernels;
    static const std::vector<Kernel> table = {
        Kernel()
            .named("portable", "portable")
            .needs("", always)
            .preferredWhere(always)
            .tile(6, 8)
            .copiesOfA(1)
            .loopOrder(LoopOrder::PanelsThenSlivers)
            .microKernel(kernels::portableMicroKernel)
            .packers(kernels::portablePackA),
        // Each value of a broadcast from a compact block, each strip of a along the slivers of b.
        Kernel()
            .named("avx2", "avx2")
            .needs("avx2", kernels::haveAvx2)
            .preferredWhere(fullWidthVectors)
            .tile(6, 8)
            .copiesOfA(1)
            .loopOrder(LoopOrder::PanelsThenStrips)
            .microKernel(kernels::avx2MicroKernelBroadcast)
            .packers(kernels::avx2PackACompact),
        // Zen 1 and Zen+: four copies of each value, each sliver of b down the strips of a.
        Kernel()
            .named("avx2-half-width", "avx2")
            .needs("avx2", kernels::haveAvx2)
            .preferredWhere(kernels::halfWidthVectors)
            .tile(6, 8)
            .copiesOfA(4)
            .loopOrder(LoopOrder::PanelsThenSlivers)
            .microKernel(kernels::avx2MicroKernelCopies)
            .packers(kernels::avx2PackACopies),
        // Each value of a broadcast from a compact block, the inner blocks outermost, narrow
        // kernels at the right edge.
        Kernel()
            .named("avx512", "avx512")
            .needs("avx512f", kernels::haveAvx512)
            .preferredWhere(broadcastTakesNoArithmeticSlot)
            .tile(8, 24)
            .copiesOfA(1)
            .loopOrder(LoopOrder::InnerBlocksFirst)
            .microKernel(kernels::avx512MicroKernelBroadcast)
            .narrowEdges(8, kernels::avx512MicroKernelsNarrow)
            .gramOnStrips(kernels::avx512MicroKernelStrips, kernels::avx512MicroKernelsNarrowStrips)
            .packers(kernels::avx512PackACompact, kernels::avx512PackB),
        // Zen 4: eight copies of each value, each sliver of b down the strips of a, the sliver
        // of b in all of L1.
        Kernel()
            .named("avx512-copies", "avx512")
            .needs("avx512f", kernels::haveAvx512)
            .preferredWhere(kernels::broadcastTakesArithmeticSlot)
            .tile(8, 24)
            .copiesOfA(8)
            .loopOrder(LoopOrder::PanelsThenSlivers)
            .sliverOfBFillsL1()
            .microKernel(kernels::avx512MicroKernelCopies)
            .packers(kernels::avx512PackACopies),
    };
    return table;
}

bool ownForm(const Kernel& entry) { return std::string(entry.form) == entry.kernel; }

std::string kernelList() {
    std::string list;
    for (const Kernel& entry : kernelTable()) {
        if (ownForm(entry)) {
            list += list.empty() ? "" : ", ";
            list += entry.kernel;
        }
    }
    return list;
}

// The form of entry's kernel that this processor prefers.
const Kernel& preferredForm(const Kernel& entry) {
    for (const Kernel& candidate : kernelTable()) {
        if (std::string(candidate.kernel) == entry.kernel && candidate.preferred()) {
            return candidate;
        }
    }
    return entry;
}

}  // namespace

const Kernel& dense::kernelNamed(const std::string& name, const std::string& origin,
                                 bool needsProcessor) {
    for (const Kernel& entry : kernelTable()) {
        if (name != entry.form) {
            continue;
        }
        if (!needsProcessor) {
            return entry;
        }
        if (!entry.available()) {
            std::string message = origin;
            message += ": the ";
            message += name;
            message += " kernel needs ";
            message += entry.feature;
            message += ", which this processor lacks";
            throw std::runtime_error(message);
        }
        return ownForm(entry) ? preferredForm(entry) : entry;
    }
    std::string message = origin;
    message += ": unknown product kernel \"";
    message += name;
    message += "\" (the kernels are ";
    message += kernelList();
    message += ")";
    throw std::invalid_argument(message);
}

const Kernel& dense::chooseKernel() {
    const std::string choice = settings::kernel();
    if (!choice.empty()) {
        return kernelNamed(choice, "DISTMATRIX_KERNEL=" + choice);
    }
    const Kernel* chosen = nullptr;
    for (const Kernel& entry : kernelTable()) {
        if (entry.available() && entry.preferred()) {
            chosen = &entry;
        }
    }
    return *chosen;  // the portable kernel at least
}

std::vector<std::string> productkernels::names() {
    std::vector<std::string> list;
    for (const Kernel& entry : kernelTable()) {
        if (ownForm(entry)) {
            list.emplace_back(entry.kernel);
        }
    }
    return list;
}

std::vector<std::string> productkernels::forms() {
    std::vector<std::string> list;
    for (const Kernel& entry : kernelTable()) {
        list.emplace_back(entry.form);
    }
    return list;
}

std::string productkernels::missingFeature(const std::string& kernel) {
    const Kernel& entry = dense::kernelNamed(kernel, "productkernels", false);
    return entry.available() ? std::string() : std::string(entry.feature);
}

}  // namespace distmatrix
