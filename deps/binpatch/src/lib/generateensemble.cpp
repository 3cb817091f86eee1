/*
 * Builds an ensemble patch from an old and a new file. Executables detected in both files are
 * paired and encoded as programs, and the new program's labels are renumbered after the old one's.
 * The body carries a diff of the transformed elements, plus a final diff to the new file from the
 * old file followed by the reassembled new elements. Generate always builds a plain patch without
 * elements and keeps the element patch only when it is strictly smaller.
 */
#include "ensemblepatch.h"

#include "checksum.h"
#include "diff.h"
#include "disassembler.h"
#include "encodedprogram.h"
#include "labelmatcher.h"
#include "log.h"
#include "lzma2block.h"
#include "preprocessedcontainer.h"
#include "programtransform.h"

#include <algorithm>
#include <memory>
#include <new>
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
    // Only parts whose type detection gives Status_Ok become elements.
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
    // New elements with no untaken old element of their type are dropped. With old [A x86, B x64]
    // and new [x64, x86], the pairs are (B, new 0) and (A, new 1), then sorted by old offset to
    // (A, new 1), (B, new 0).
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
    // One empty nested set per element; MakeBody diffs this against itself, since prediction and
    // correction agree.
    ByteSinkSet set;
    for (std::size_t i = 0; i < elements; ++i) {
        ByteSinkSet empty;
        if (!set.WriteSet(&empty))
            return false;
    }
    return set.CopyTo(linear);
}

// Transforms every pair: the old element as the applier will, the new one with its labels
// numbered after the old one's. Pairs whose old element the applier could not transform are
// dropped.
bool TransformPairs(const ByteSource& old, const ByteSource& newData, std::vector<ElementPair>* pairs,
                    ByteSink* transformed, ByteSink* corrected, ByteSink* reassembly)
{
    ByteSinkSet oldSet, newSet;
    std::vector<ElementPair> kept;
    for (const ElementPair& pair : *pairs) {
        std::unique_ptr<EncodedProgram> oldProgram, newProgram;
        // A pair is skipped when either element fails to encode.
        if (EncodeExecutable(old.Buffer() + pair.old.part.offset, pair.old.part.length, &oldProgram) != Status_Ok
            || EncodeExecutable(newData.Buffer() + pair.fresh.part.offset, pair.fresh.part.length, &newProgram)
                   != Status_Ok)
            continue;
        // If matching fails, the new program keeps its default indexes.
        std::unique_ptr<EncodedProgram> matched = MatchLabels(*oldProgram, *newProgram);
        if (matched)
            newProgram = std::move(matched);
        ByteSinkSet oldStreams, newStreams;
        // Each program's streams nest in turn into its side's set, and the new program's assembled
        // bytes follow the old file in reassembly; any write failure ends the whole body.
        if (!oldProgram->WriteTo(&oldStreams) || !oldSet.WriteSet(&oldStreams) || !newProgram->WriteTo(&newStreams)
            || !newSet.WriteSet(&newStreams) || !newProgram->AssembleTo(reassembly))
            return false;
        kept.push_back(pair);
    }
    *pairs = kept;
    return oldSet.CopyTo(transformed) && newSet.CopyTo(corrected);
}

bool WriteDescriptions(const std::vector<ElementPair>& pairs, ByteSink* descriptions)
{
    // The count, then every type, then every offset and length pair: each field is grouped across
    // elements.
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

// The body of a patch over the given pairs; with none, the final diff turns the old file alone
// into the new one.
bool MakeBody(const ByteSource& old, const ByteSource& newData, std::vector<ElementPair> pairs, Body* body)
{
    ByteSink transformed, corrected, reassembly;
    // Reassembly starts with the old file; each kept pair's assembled new element is appended
    // after it.
    if (!reassembly.Append(old.Buffer(), old.Remaining()))
        return false;
    if (!TransformPairs(old, newData, &pairs, &transformed, &corrected, &reassembly))
        return false;
    ByteSink parameters;
    if (!WriteDescriptions(pairs, &body->descriptions) || !ParameterSets(pairs.size(), &parameters)
        || !Diff(parameters, parameters, &body->parameterCorrection)
        || !Diff(transformed, corrected, &body->elementsCorrection))
        return false;
    // Released before the final diff, since only reassembly and the corrections remain needed.
    transformed.Release();
    corrected.Release();
    // The bytes after the old file, 0 when there are no pairs.
    body->finalInputSize = reassembly.Length() - static_cast<std::uint32_t>(old.Remaining());
    return GenerateDiff(ByteSource(reassembly.Buffer(), reassembly.Length()), newData, &body->ensembleCorrection, false,
                        DiffMethod_Plain);
}

bool WritePatch(const ByteSource& old, const ByteSource& newData, Body* body, ByteSink* patch)
{
    ByteSinkSet set;
    ByteSink* streams[] = {&body->descriptions, &body->parameterCorrection, &body->elementsCorrection,
                           &body->ensembleCorrection};
    for (std::size_t i = 0; i < kEnsembleStreams; ++i) {
        if (!set.stream(i)->Append(streams[i]))
            return false;
    }
    ByteSink linear;
    if (!set.CopyTo(&linear))
        return false;
    // Header varints for magic, version, the two files' checksums and finalInputSize, then the
    // four streams' linear set as one LZMA2 block.
    return patch->WriteVarUint32(kEnsembleMagic) && patch->WriteVarUint32(kEnsembleVersion)
        && patch->WriteVarUint32(Checksum32(old.Buffer(), old.Remaining()))
        && patch->WriteVarUint32(Checksum32(newData.Buffer(), newData.Remaining()))
        && patch->WriteVarUint32(body->finalInputSize)
        && WriteLzma2Block(linear.Buffer(), linear.Length(), patch);
}

bool Generate(const ByteSource& old, const ByteSource& newData, ByteSink* patch, bool findElements)
{
    const std::vector<ElementPair> pairs = findElements ? PairElements(old, newData) : std::vector<ElementPair>();
    Body plain;
    ByteSink plainPatch;
    // Any failure of the plain patch fails the whole call.
    if (!MakeBody(old, newData, {}, &plain) || !WritePatch(old, newData, &plain, &plainPatch))
        return false;
    if (!pairs.empty()) {
        Body withElements;
        ByteSink elementsPatch;
        // A failed or larger element patch falls back to the plain one.
        if (MakeBody(old, newData, pairs, &withElements) && WritePatch(old, newData, &withElements, &elementsPatch)
            && elementsPatch.Length() < plainPatch.Length())
            return patch->Append(&elementsPatch);
    }
    return patch->Append(&plainPatch);
}

} // namespace

bool GenerateEnsemblePatch(const ByteSource& old, const ByteSource& newData, ByteSink* patch, bool findElements)
{
    // Allocation failure is logged and reported as false.
    try {
        return Generate(old, newData, patch, findElements);
    } catch (const std::bad_alloc&) {
        CASTLOG_ERROR << "out of memory";
        return false;
    }
}

} // namespace binpatch
