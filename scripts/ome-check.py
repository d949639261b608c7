#!/usr/bin/env python3
"""Checks an OME-TIFF stack that frameburst wrote (--ome --stack) against an ImageJ stack of the
same input and options (--stack alone), which the readers check has read exactly:

  ome-check.py STACK --reference REF --schema OME.XSD [--options "OPTIONS"] [--imagej-expect FILE]

- every file of the stack (FILE and its parts FILE.0002.tif, ...): its first page's description,
  and no other page's, is OME-XML that validates against OME.XSD (xmllint), with no ImageJ
  metadata; a stack in several files holds the same document in each, but for the file's own UUID
  on the OME element, which that file's TiffData names with the file's name;
- the document: one Image, Pixels XYCZT uint16 of the reference's width, height and page count,
  SizeZ and SizeC 1, one Channel, TiffData for every plane, one Plane per page (TheT in order),
  DeltaT (frame - 1) x SECONDS and TimeIncrement EVERY x SECONDS with --frame-interval SECONDS,
  none without; each page's comment, the reference's slice label with the characters XML cannot
  hold as U+FFFD, as a CommentAnnotation referenced by its Plane, exactly as the parser reads it;
- tifffile: one OME series of axes TYX and shape (N, height, width), its samples the reference's
  pages, opening any file of the stack; an uncompressed stack in one file mapped by
  tifffile.memmap to the same samples;
- with --imagej-expect, writes what ImageJ must show of FILE, a line per slice (FILE's own pages)
  as the readers check's ImageJ macro prints it: its size, bits, the slices, the sample at (0, 0),
  the sum and a weighted sum of its samples.

Prints "ok" or the checks that failed ("FAIL CHECK: WHY" lines); exit status 1 on a failure.
"""
import argparse
import glob
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import tifffile

NS = "{http://www.openmicroscopy.org/Schemas/OME/2016-06}"
failures = []


def check(condition, name, why):
    if not condition:
        failures.append(f"FAIL {name}: {why}")
    return condition


def frames_of(options, count):
    """The frame numbers (from 1) of the pages, from --frames and --every."""
    first, every, interval = 1, 1, 0.0
    words = options.split()
    i = 0
    while i < len(words):
        word = words[i]
        name, _, value = word.partition("=")
        if name in ("--frames", "--every", "--frame-interval") and not value:
            i += 1
            value = words[i]
        if name == "--frames":
            first = int(value.split("-")[0])
        elif name == "--every":
            every = int(value)
        elif name == "--frame-interval":
            interval = float(value)
        i += 1
    return [first + k * every for k in range(count)], every, interval


def xml_text(label):
    """A comment as the document must hold it: characters XML 1.0 cannot hold as U+FFFD."""
    out = []
    for c in label:
        o = ord(c)
        bad = (o < 0x20 and c not in "\t\n\r") or o in (0xFFFE, 0xFFFF)
        out.append("\uFFFD" if bad else c)
    return "".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("stack")
    parser.add_argument("--reference", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--options", default="")
    parser.add_argument("--imagej-expect")
    args = parser.parse_args()

    with tifffile.TiffFile(args.reference) as ref:
        want = np.stack([page.asarray() for page in ref.pages])
        labels = (ref.imagej_metadata or {}).get("Labels", [""] * len(ref.pages))
    n, height, width = want.shape
    frames, every, interval = frames_of(args.options, n)

    files = [args.stack] + sorted(glob.glob(glob.escape(args.stack) + ".[0-9][0-9][0-9][0-9].tif"))
    documents = []
    for f in files:
        with tifffile.TiffFile(f) as tif:
            first = tif.pages[0].description
            check(all(not page.description for page in tif.pages[1:]), "description",
                  f"{f}: a page after the first has a description")
            check(tif.is_ome and not tif.is_imagej, "kind", f"{f}: ome {tif.is_ome}, "
                  f"imagej {tif.is_imagej}")
            check(tif.ome_metadata is not None, "ome_metadata", f"{f}: none")
            # Any file of the stack opens the whole image.
            series = tif.series[0]
            check(series.axes == "TYX" and series.shape == (n, height, width), "series",
                  f"{f}: axes {series.axes} shape {series.shape}")
            if series.shape == want.shape:
                check(np.array_equal(series.asarray(), want), "samples", f"{f}: differ")
        documents.append(first)
        valid = subprocess.run(["xmllint", "--nonet", "--noout", "--schema", args.schema, "-"],
                               input=first.encode("utf-8"), capture_output=True)
        check(valid.returncode == 0, "schema",
              f"{f}: {valid.stderr.decode(errors='replace').strip()[-300:]}")

    uuids = []
    first_plane = 0
    for i, (f, document) in enumerate(zip(files, documents)):
        root = ET.fromstring(document.encode("utf-8"))
        uuid = root.get("UUID")
        pixels = root.find(f"{NS}Image/{NS}Pixels")
        if not check(pixels is not None, "pixels", f"{f}: no Image/Pixels"):
            continue
        attrs = dict(pixels.attrib)
        attrs.pop("ID", None)
        expect = {"DimensionOrder": "XYCZT", "Type": "uint16", "SizeX": str(width),
                  "SizeY": str(height), "SizeZ": "1", "SizeC": "1", "SizeT": str(n),
                  "BigEndian": "false", "Interleaved": "false"}
        if interval > 0:
            expect["TimeIncrementUnit"] = "s"
            check(float(attrs.pop("TimeIncrement", "nan")) == every * interval, "TimeIncrement",
                  f"{f}: {pixels.get('TimeIncrement')}, not {every * interval}")
        check(attrs == expect, "Pixels", f"{f}: {attrs}")
        check(len(root.findall(f"{NS}Image")) == 1 and len(pixels.findall(f"{NS}Channel")) == 1,
              "Image", f"{f}: not one Image with one Channel")
        tiff_data = pixels.findall(f"{NS}TiffData")
        if len(files) == 1:
            check(uuid is None, "UUID", f"{f}: a single file with a UUID")
            check([t.attrib for t in tiff_data] == [{"IFD": "0", "PlaneCount": str(n)}],
                  "TiffData", f"{f}: {[t.attrib for t in tiff_data]}")
        else:
            uuids.append(uuid)
            # The same plane map in every file, each file's UUID its own.
            same = documents[0].replace(documents[0].split('UUID="')[1].split('"')[0], "-", 1)
            check(document.replace(uuid or "?", "-", 1) == same, "same document",
                  f"{f}: differs from {files[0]}'s beyond its UUID")
            if check(len(tiff_data) == len(files), "TiffData", f"{f}: {len(tiff_data)} blocks"):
                block = tiff_data[i]
                ref_uuid = block.find(f"{NS}UUID")
                with tifffile.TiffFile(f) as tif:
                    pages = len(tif.pages)
                check(block.get("IFD") == "0" and block.get("FirstT") == str(first_plane)
                      and block.get("PlaneCount") == str(pages), "TiffData",
                      f"{f}: {block.attrib}, its {pages} pages from {first_plane}")
                check(ref_uuid is not None and ref_uuid.text == uuid
                      and ref_uuid.get("FileName") == os.path.basename(f), "TiffData UUID",
                      f"{f}: {None if ref_uuid is None else (ref_uuid.text, ref_uuid.attrib)}")
                first_plane += pages
        planes = pixels.findall(f"{NS}Plane")
        check(len(planes) == n, "Plane", f"{f}: {len(planes)} planes, not {n}")
        annotations = {a.get("ID"): a.find(f"{NS}Value").text or ""
                       for a in root.iter(f"{NS}CommentAnnotation")}
        for k, plane in enumerate(planes[:n]):
            check(plane.get("TheZ") == "0" and plane.get("TheC") == "0"
                  and plane.get("TheT") == str(k), "Plane", f"{f}: plane {k}: {plane.attrib}")
            if interval > 0:
                check(float(plane.get("DeltaT", "nan")) == (frames[k] - 1) * interval
                      and plane.get("DeltaTUnit") == "s", "DeltaT",
                      f"{f}: plane {k} (frame {frames[k]}): {plane.get('DeltaT')}")
            else:
                check(plane.get("DeltaT") is None, "DeltaT", f"{f}: plane {k}: one without time")
            refs = [r.get("ID") for r in plane.findall(f"{NS}AnnotationRef")]
            label = labels[k] if k < len(labels) else ""
            if label:
                check(len(refs) == 1 and annotations.get(refs[0]) == xml_text(label), "comment",
                      f"{f}: plane {k}: {[annotations.get(r) for r in refs]!r}, "
                      f"not {xml_text(label)!r}")
            else:
                check(not refs, "comment", f"{f}: plane {k} has an annotation but no comment")
    if len(files) > 1:
        check(len(set(uuids)) == len(files), "UUID", f"not one UUID a file: {uuids}")

    if len(files) == 1:
        with tifffile.TiffFile(args.stack) as tif:
            compressed = tif.pages[0].compression != 1
        if not compressed:
            mapped = tifffile.memmap(args.stack)
            check(mapped.shape == want.shape and np.array_equal(mapped, want), "memmap",
                  f"shape {mapped.shape}")

    if args.imagej_expect:
        with tifffile.TiffFile(args.stack) as tif:
            own = np.stack([page.asarray() for page in tif.pages]).astype(np.int64)
        weights = 1 + np.arange(height * width).reshape(height, width) % 7
        with open(args.imagej_expect, "w") as out:
            # As readers.ijm's values(): KEY WIDTH HEIGHT BITS SLICES SAMPLE(0,0) SUM WEIGHTED-SUM.
            for s, page in enumerate(own, 1):
                print(f"p{s:04d} {width} {height} 16 {len(own)} {int(page[0, 0])} "
                      f"{int(page.sum())} {int((page * weights).sum())}", file=out)

    print("\n".join(failures) if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
