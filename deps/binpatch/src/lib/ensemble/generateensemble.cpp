#include "ensemble/ensemblepatch.h"

#include "container/preprocessedcontainer.h"
#include "diff/diff.h"
#include "exe/encodedprogram.h"
#include "exe/executabledetection.h"
#include "exe/labelmatcher.h"
#include "exe/programtransform.h"
#include "io/checksum.h"
#include "io/secondthread.h"
#include "log.h"
#include "lzma2/lzma2block.h"
#include "lzma2/lzma2runs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace binpatch {

namespace {

struct Element {
    ContainerPart part;
    ExecutableType type;
};

std::vector<Element> FindElements(const ByteSource& file)
{
    std::vector<Element> elements;
    for (const ContainerPart& part : FindContainerParts(file.Buffer(), file.Remaining())) {
        ExecutableType type;
        std::uint32_t length;
        if (DetectExecutableType(file.Buffer() + part.offset, part.length, &type, &length) == Status_Ok)
            elements.push_back({part, type});
    }
    return elements;
}

struct ElementPair {
    Element old;
    Element fresh;
};

// Each new element descends from the first old element of its type not taken yet: slices of a
// multi-architecture file keep their order, and a file is one element in both versions.
std::vector<ElementPair> PairElements(const ByteSource& old, const ByteSource& newData)
{
    std::vector<Element> oldElements = FindElements(old);
    std::vector<bool> taken(oldElements.size(), false);
    std::vector<ElementPair> pairs;
    for (const Element& fresh : FindElements(newData)) {
        for (std::size_t i = 0; i < oldElements.size(); ++i) {
            if (!taken[i] && oldElements[i].type == fresh.type) {
                taken[i] = true;
                pairs.push_back({oldElements[i], fresh});
                break;
            }
        }
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const ElementPair& a, const ElementPair& b) { return a.old.part.offset < b.old.part.offset; });
    return pairs;
}

// The three corrections and the descriptions of a patch, as its body's streams.
struct Body {
    ByteSink descriptions;
    ByteSink parameterCorrection;
    ByteSink elementsCorrection;
    ByteSink ensembleCorrection;
    std::uint32_t finalInputSize = 0;
};

bool Diff(const ByteSink& from, const ByteSink& to, ByteSink* diff)
{
    return GenerateDiff(ByteSource(from.Buffer(), from.Length()), ByteSource(to.Buffer(), to.Length()), diff, false,
                        DiffMethod_Plain);
}

// The predicted parameters, which are also the corrected ones: an empty nested set per element.
bool ParameterSets(std::size_t elements, ByteSink* linear)
{
    ByteSinkSet set;
    for (std::size_t i = 0; i < elements; ++i) {
        ByteSinkSet empty;
        if (!set.WriteSet(&empty))
            return false;
    }
    return set.CopyTo(linear);
}

// Transforms every pair: the old element as the applier will, the new one with its labels
// numbered after the old one's. Pairs whose elements cannot be transformed are dropped. The two
// elements of a pair are disassembled side by side: with the body without elements made on the
// other thread, the disassembly is what the body with them waits for longest.
bool TransformPairs(const ByteSource& old, const ByteSource& newData, std::vector<ElementPair>* pairs,
                    ByteSink* transformed, ByteSink* corrected, ByteSink* reassembly)
{
    ByteSinkSet oldSet, newSet;
    std::vector<ElementPair> kept;
    for (const ElementPair& pair : *pairs) {
        std::unique_ptr<EncodedProgram> oldProgram, newProgram;
        auto encodeOld = [&] {
            return EncodeExecutable(old.Buffer() + pair.old.part.offset, pair.old.part.length, &oldProgram)
                   == Status_Ok;
        };
        auto encodeNew = [&] {
            return EncodeExecutable(newData.Buffer() + pair.fresh.part.offset, pair.fresh.part.length, &newProgram)
                   == Status_Ok;
        };
        const TwoStatuses encoded = RunBeside(encodeNew, encodeOld);
        if (LogIfBroke(encoded, "disassembling a pair of elements"))
            return false;
        if (!encoded.Done())
            continue;
        std::unique_ptr<EncodedProgram> matched = MatchLabels(*oldProgram, *newProgram);
        if (matched)
            newProgram = std::move(matched);
        ByteSinkSet oldStreams, newStreams;
        if (!oldProgram->WriteTo(&oldStreams) || !oldSet.WriteSet(&oldStreams) || !newProgram->WriteTo(&newStreams)
            || !newSet.WriteSet(&newStreams) || !newProgram->AssembleTo(reassembly))
            return false;
        kept.push_back(pair);
    }
    *pairs = kept;
    return oldSet.CopyTo(transformed) && newSet.CopyTo(corrected);
}

// The final diff when every new element reassembled exactly and the bytes between elements are
// few: each element is copied from its reassembly and the rest is literal, so no search is needed.
// False when that does not apply.
bool DirectFinalDiff(const ByteSource& newData, std::vector<ElementPair> pairs, const ByteSink& reassembly,
                     std::uint32_t base, ByteSink* diff)
{
    constexpr std::uint64_t kMaxLiteral = 64 * 1024;
    // Reassemblies follow one another in the order of the old elements.
    std::vector<std::uint32_t> at;
    std::uint32_t position = base;
    for (const ElementPair& pair : pairs) {
        at.push_back(position);
        position += pair.fresh.part.length;
    }
    if (position - base != reassembly.Length())
        return false;
    std::vector<std::size_t> order(pairs.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return pairs[a].fresh.part.offset < pairs[b].fresh.part.offset; });
    ByteSink control, extra;
    std::uint64_t cursor = 0, oldPosition = 0, copied = 0;
    for (std::size_t i : order) {
        const ContainerPart& part = pairs[i].fresh.part;
        if (part.offset < cursor
            || std::memcmp(reassembly.Buffer() + (at[i] - base), newData.Buffer() + part.offset, part.length) != 0)
            return false;
        const std::int64_t seek = std::int64_t(at[i]) - std::int64_t(oldPosition);
        if (!control.WriteVarInt32(0) || !control.WriteVarInt32(static_cast<std::int32_t>(part.offset - cursor))
            || !control.WriteVarInt32(static_cast<std::int32_t>(seek))
            || !control.WriteVarInt32(static_cast<std::int32_t>(part.length)) || !control.WriteVarInt32(0)
            || !control.WriteVarInt32(0) || !extra.Append(newData.Buffer() + cursor, part.offset - cursor))
            return false;
        cursor = std::uint64_t(part.offset) + part.length;
        oldPosition = std::uint64_t(at[i]) + part.length;
        copied += part.length;
    }
    const std::uint64_t tail = newData.Remaining() - cursor;
    if (newData.Remaining() - copied > kMaxLiteral || !control.WriteVarInt32(0)
        || !control.WriteVarInt32(static_cast<std::int32_t>(tail)) || !control.WriteVarInt32(0)
        || !extra.Append(newData.Buffer() + cursor, static_cast<std::size_t>(tail)))
        return false;
    const std::uint8_t method = DiffMethod_Plain;
    if (!diff->Append(&method, 1) || !diff->WriteVarUint32(static_cast<std::uint32_t>(newData.Remaining()))
        || !diff->WriteVarUint32(control.Length()) || !diff->WriteVarUint32(static_cast<std::uint32_t>(copied))
        || !diff->WriteVarUint32(extra.Length()) || !diff->Append(&control) || !diff->Reserve(diff->Length() + copied))
        return false;
    std::memset(diff->Tail(), 0, static_cast<std::size_t>(copied));
    diff->Extend(static_cast<std::uint32_t>(copied));
    return diff->Append(&extra);
}

bool WriteDescriptions(const std::vector<ElementPair>& pairs, ByteSink* descriptions)
{
    if (!descriptions->WriteVarUint32(static_cast<std::uint32_t>(pairs.size())))
        return false;
    for (const ElementPair& pair : pairs) {
        if (!descriptions->WriteVarUint32(pair.old.type))
            return false;
    }
    for (const ElementPair& pair : pairs) {
        if (!descriptions->WriteVarUint32(pair.old.part.offset) || !descriptions->WriteVarUint32(pair.old.part.length))
            return false;
    }
    return true;
}

// The final diff turns the old file followed by the reassembled elements into the new file. The
// two are joined only when the diff needs a search over them.
bool FinalDiff(const ByteSource& old, const ByteSource& newData, const std::vector<ElementPair>& pairs,
               const ByteSink& reassembly, ByteSink* diff)
{
    if (!pairs.empty()
        && DirectFinalDiff(newData, pairs, reassembly, static_cast<std::uint32_t>(old.Remaining()), diff))
        return true;
    diff->Release();
    if (reassembly.Length() == 0)
        return GenerateDiff(old, newData, diff, false, DiffMethod_Plain);
    ByteSink joined;
    if (!joined.Reserve(std::uint64_t(old.Remaining()) + reassembly.Length())
        || !joined.Append(old.Buffer(), old.Remaining()) || !joined.Append(reassembly.Buffer(), reassembly.Length()))
        return false;
    return GenerateDiff(ByteSource(joined.Buffer(), joined.Length()), newData, diff, false, DiffMethod_Plain);
}

// The body of a patch over the given pairs; with none, the final diff turns the old file alone
// into the new one. The reassembly is given up before the elements are diffed, so that the two
// largest steps do not hold their memory at once.
bool MakeBody(const ByteSource& old, const ByteSource& newData, std::vector<ElementPair> pairs, Body* body)
{
    const bool withElements = !pairs.empty();
    ByteSink transformed, corrected, reassembly;
    if (!TransformPairs(old, newData, &pairs, &transformed, &corrected, &reassembly))
        return false;
    // Elements that were asked for but could not be transformed make no body of their own.
    if (withElements && pairs.empty())
        return false;
    body->finalInputSize = reassembly.Length();
    if (!FinalDiff(old, newData, pairs, reassembly, &body->ensembleCorrection))
        return false;
    reassembly.Release();
    ByteSink parameters;
    return WriteDescriptions(pairs, &body->descriptions) && ParameterSets(pairs.size(), &parameters)
           && Diff(parameters, parameters, &body->parameterCorrection)
           && Diff(transformed, corrected, &body->elementsCorrection);
}

// Where to cut a sparse diff region so that both threads encode it, or zero when it is too small
// to gain from a cut: the second half relearns the statistics, a few hundred bytes. The encoder
// passes over a run of zeros longer than its longest match in one step and spends its time on the
// bytes that lie closer than that before a changed byte, so the cut halves those.
std::size_t SplitPoint(const std::uint8_t* region, std::size_t length)
{
    constexpr std::size_t kMinLength = std::size_t(512) << 10;
    constexpr std::size_t kMinBusyBytes = 128 * 1024;
    constexpr std::size_t kLongestMatch = 273;
    if (length < kMinLength)
        return 0;
    // Counts the busy bytes from the end down to `stop`, or until `enough` are counted.
    auto countBusy = [&](std::size_t enough, std::size_t* stop) {
        std::size_t busy = 0, nextChange = length + kLongestMatch;
        for (std::size_t i = length; i-- > 0;) {
            if (region[i] != 0)
                nextChange = i;
            busy += nextChange - i < kLongestMatch;
            if (busy == enough) {
                *stop = i;
                break;
            }
        }
        return busy;
    };
    std::size_t cut = 0;
    const std::size_t busy = countBusy(SIZE_MAX, &cut);
    if (busy < kMinBusyBytes)
        return 0;
    countBusy(busy / 2, &cut);
    return cut;
}

// Runs of the body's linear form: the diff regions of the two large corrections apart from the
// rest, diff bytes (new minus old, mostly zeros) with the settings for such data. Runs too short
// to pay for their own start join the run before.
std::vector<Lzma2Run> BodyRuns(std::size_t headerLength, const ByteSink* const streams[kEnsembleStreams])
{
    constexpr std::size_t kMinRun = 4096;
    constexpr std::size_t kMinRunsBody = std::size_t(1) << 20;
    struct Cut {
        std::size_t offset;
        Lzma2Profile profile;
        std::size_t splitAt;
    };
    std::size_t total = headerLength;
    for (std::size_t i = 0; i < kEnsembleStreams; ++i)
        total += streams[i]->Length();
    // A small body is one run at the sparse settings: what runs of their own would win with
    // settings of their own is less than what each costs to start and to learn its statistics.
    if (total < kMinRunsBody)
        return {{total, Lzma2Profile::SparseDiff}};
    std::vector<Cut> cuts = {{0, Lzma2Profile::Default, 0}};
    std::size_t start = headerLength;
    for (std::size_t i = 0; i < kEnsembleStreams; ++i) {
        std::size_t regions[4];
        if (i >= 2 && PlainDiffRegions(streams[i]->Buffer(), streams[i]->Length(), regions)) {
            // Only the elements correction: a patch without elements stays the plain diff and its
            // framing, never larger than what `diff` writes by more than that framing.
            const std::size_t splitAt
                = i == 2 ? SplitPoint(streams[i]->Buffer() + regions[1], regions[2] - regions[1]) : 0;
            cuts.push_back({start + regions[1], Lzma2Profile::SparseDiff, splitAt});
            cuts.push_back({start + regions[2], Lzma2Profile::Default, 0});
        }
        start += streams[i]->Length();
    }
    cuts.push_back({start, Lzma2Profile::Default, 0});
    std::vector<Lzma2Run> runs;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const std::size_t length = cuts[i + 1].offset - cuts[i].offset;
        if (!runs.empty() && length < kMinRun) {
            runs.back().length += length;
        } else if (cuts[i].splitAt != 0) {
            runs.push_back({cuts[i].splitAt, cuts[i].profile, length});
            runs.push_back({length - cuts[i].splitAt, cuts[i].profile, length});
        } else {
            runs.push_back({length, cuts[i].profile});
        }
    }
    return runs;
}

// A body laid out for encoding: its linear form and the runs it is encoded in.
struct LinearBody {
    ByteSink linear;
    std::vector<Lzma2Run> runs;
    std::uint32_t finalInputSize = 0;
};

bool Linearize(Body* body, LinearBody* out)
{
    ByteSink* streams[]
        = {&body->descriptions, &body->parameterCorrection, &body->elementsCorrection, &body->ensembleCorrection};
    // Readers take the set with only the four streams a body has.
    ByteSinkSet set(kEnsembleStreams);
    ByteSink header;
    if (!header.WriteVarUint32(kStreamSetMagic) || !header.WriteVarUint32(set.Count()))
        return false;
    std::size_t contents = 0;
    for (std::uint32_t i = 0; i < set.Count(); ++i) {
        const std::uint32_t length = i < kEnsembleStreams ? streams[i]->Length() : 0;
        if (!header.WriteVarUint32(length))
            return false;
        contents += length;
    }
    // The runs are laid out from the streams before CopyTo moves them into the linear form.
    const ByteSink* const views[] = {streams[0], streams[1], streams[2], streams[3]};
    out->runs = BodyRuns(header.Length(), views);
    out->finalInputSize = body->finalInputSize;
    for (std::size_t i = 0; i < kEnsembleStreams; ++i) {
        if (!set.stream(i)->Append(streams[i]))
            return false;
    }
    return set.CopyTo(&out->linear) && out->linear.Length() == header.Length() + contents;
}

// With `quick`, every run is encoded quickly: the size is an estimate for comparing bodies.
bool EncodePatch(const ByteSource& old, const ByteSource& newData, const LinearBody& body, bool quick, ByteSink* patch)
{
    std::vector<Lzma2Run> runs = body.runs;
    if (quick) {
        for (Lzma2Run& run : runs)
            run.profile = Lzma2Profile::Quick;
    }
    return patch->WriteVarUint32(kEnsembleMagic) && patch->WriteVarUint32(kEnsembleVersion)
           && patch->WriteVarUint32(Checksum32(old.Buffer(), old.Remaining()))
           && patch->WriteVarUint32(Checksum32(newData.Buffer(), newData.Remaining()))
           && patch->WriteVarUint32(body.finalInputSize) && WriteLzma2BlockOfRuns(body.linear.Buffer(), runs, patch);
}

bool MakeLinearBody(const ByteSource& old, const ByteSource& newData, const std::vector<ElementPair>& pairs,
                    LinearBody* linear)
{
    Body body;
    return MakeBody(old, newData, pairs, &body) && Linearize(&body, linear);
}

std::uint32_t QuickSize(const ByteSource& old, const ByteSource& newData, const LinearBody& body)
{
    ByteSink patch;
    return EncodePatch(old, newData, body, true, &patch) ? patch.Length() : 0xFFFFFFFFu;
}

// Bodies whose quick estimates differ by less than this are both encoded in full.
constexpr double kCloseEstimates = 0.05;

// Bodies this small are both encoded in full at once, on two threads: that takes no longer than
// an estimate of both followed by the encoding of one, and the choice is exact.
constexpr std::size_t kSmallBody = std::size_t(1) << 20;

// Encodes both bodies in full and keeps the smaller patch. Large bodies are encoded one after the
// other: each already takes both threads, and two at once would hold both encoders' memory.
bool EncodeSmaller(const ByteSource& old, const ByteSource& newData, const LinearBody& plain,
                   const LinearBody& elements, bool atOnce, ByteSink* patch)
{
    ByteSink plainPatch, elementsPatch;
    auto encodePlain = [&] { return EncodePatch(old, newData, plain, false, &plainPatch); };
    auto encodeElements = [&] { return EncodePatch(old, newData, elements, false, &elementsPatch); };
    TwoStatuses encoded;
    if (atOnce) {
        encoded = RunBeside(encodeElements, encodePlain);
    } else {
        encoded.here = RunGuarded(encodeElements);
        encoded.beside = RunGuarded(encodePlain);
    }
    if (LogIfBroke(encoded, "encoding the patch"))
        return false;
    if (encoded.beside != Work_Done)
        return false;
    if (encoded.here == Work_Done && elementsPatch.Length() < plainPatch.Length())
        return patch->Append(&elementsPatch);
    return patch->Append(&plainPatch);
}

bool Generate(const ByteSource& old, const ByteSource& newData, ByteSink* patch, EnsembleElements choice)
{
    const std::vector<ElementPair> pairs
        = choice != Elements_None ? PairElements(old, newData) : std::vector<ElementPair>();
    LinearBody plain, elements;
    if (choice == Elements_Always && !pairs.empty() && MakeLinearBody(old, newData, pairs, &elements))
        return EncodePatch(old, newData, elements, false, patch);
    if (pairs.empty() || choice == Elements_Always)
        return MakeLinearBody(old, newData, {}, &plain) && EncodePatch(old, newData, plain, false, patch);

    // The body without elements is made on a second thread while the one with them is made here.
    // Their estimates follow, one after the other: taken beside the other body's making, they
    // added their encoders' memory to its peak for a few hundredths of a second.
    auto makePlain = [&] { return MakeLinearBody(old, newData, {}, &plain); };
    auto makeElements = [&] { return MakeLinearBody(old, newData, pairs, &elements); };
    const TwoStatuses made = RunBeside(makeElements, makePlain);
    if (LogIfBroke(made, "making the patch's bodies") || made.beside != Work_Done)
        return false;
    if (made.here != Work_Done)
        return EncodePatch(old, newData, plain, false, patch);
    if (elements.linear.Length() < kSmallBody && plain.linear.Length() < kSmallBody)
        return EncodeSmaller(old, newData, plain, elements, true, patch);
    const double plainEstimate = QuickSize(old, newData, plain);
    const double elementsEstimate = QuickSize(old, newData, elements);

    if (elementsEstimate < plainEstimate * (1 - kCloseEstimates))
        return EncodePatch(old, newData, elements, false, patch);
    if (plainEstimate < elementsEstimate * (1 - kCloseEstimates))
        return EncodePatch(old, newData, plain, false, patch);
    return EncodeSmaller(old, newData, plain, elements, false, patch);
}

} // namespace

bool GenerateEnsemblePatch(const ByteSource& old, const ByteSource& newData, ByteSink* patch, EnsembleElements elements)
{
    // An empty old file cannot be mapped, so no applier can read one: a patch for it would
    // never apply.
    if (old.Remaining() == 0) {
        CASTLOG_ERROR << "the old file is empty; no patch can be applied to an empty file";
        return false;
    }
    auto generate = [&] { return Generate(old, newData, patch, elements); };
    return RunHere(generate, "making the patch");
}

} // namespace binpatch
