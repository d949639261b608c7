#!/usr/bin/python3
"""Checks a Zarr store written by frameburst --zarr with the reference readers.

    python3 scripts/zarr-check.py STORE [--expect-npy FILE.npy] [--expect-interval SECONDS|none]
                                        [--expect-chunks T,Y,X] [--expect-level LEVEL]

- STORE/.zattrs validates against the NGFF 0.4 image schema kept beside the project
  (<this script's directory>/../../shared/schemas/ngff-0.4/image.schema), and its dataset's scale
  has one value per axis; with --expect-interval SECONDS, axis t has the unit "second" and the
  scale is [SECONDS, 1, 1]; with --expect-interval none, t has no unit and the scale is [1, 1, 1];
- zarr-python opens the image's array (zarr.open_group(STORE, mode='r')['0']): 16-bit unsigned
  samples, three dimensions; with --expect-npy, it holds exactly the array of FILE.npy; with
  --expect-chunks, its chunks are T x Y x X; with --expect-level, its compressor is zlib at LEVEL
  (0: none);
- dask reads the same array (dask.array.from_zarr(STORE, component='0')) and finds the same
  values.

One line per check, "ok" or "FAIL"; the status is 0 when every check passes, 1 otherwise.
zarr, numcodecs, dask and jsonschema come from Debian's packages (python3-zarr python3-numcodecs
python3-dask python3-jsonschema), which belong to the system's Python, /usr/bin/python3.
"""

import argparse
import json
import os
import sys
import warnings

SCHEMA = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                       "shared", "schemas", "ngff-0.4", "image.schema"))

failures = 0


def report(check, ok, detail=""):
    global failures
    if not ok:
        failures += 1
    print(f"{'ok' if ok else 'FAIL'} {check}{': ' + detail if detail else ''}")


def expect(check, value, expected):
    """A check that a value is the one expected: both are shown when they differ."""
    report(check, value == expected, f"{value}" if value == expected
           else f"{value}, expected {expected}")


def missing(module, error):
    return (f"cannot import {module} ({error}) in {sys.executable}; Debian's packages are for "
            "/usr/bin/python3")


def schema_refs(node):
    """Every $ref in a schema."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$ref" and isinstance(value, str):
                yield value
            else:
                yield from schema_refs(value)
    elif isinstance(node, list):
        for value in node:
            yield from schema_refs(value)


def check_interval(attributes, interval):
    """Axis t's unit and the scale of dataset "0": "second" and [interval, 1, 1], or no unit and
    [1, 1, 1] when interval is None."""
    image = attributes["multiscales"][0]
    unit = next((axis.get("unit") for axis in image["axes"] if axis["name"] == "t"), None)
    scale = next((transformation["scale"]
                  for dataset in image["datasets"] if dataset["path"] == "0"
                  for transformation in dataset["coordinateTransformations"]
                  if transformation["type"] == "scale"), None)
    expected_unit, expected_scale = ("second", [interval, 1, 1]) if interval is not None \
        else (None, [1, 1, 1])
    expect("ngff time unit", unit or "none", expected_unit or "none")
    expect("ngff scale", scale, expected_scale)


def check_attributes(store, interval):
    try:
        import jsonschema
    except ImportError as error:
        report("ngff schema", False, missing("jsonschema", error))
        return
    try:
        with open(os.path.join(store, ".zattrs"), encoding="utf-8") as f:
            attributes = json.load(f)
        with open(SCHEMA, encoding="utf-8") as f:
            schema = json.load(f)
    except (OSError, ValueError) as error:
        report("ngff schema", False, str(error))
        return
    # The schema's references are resolved from the schemas in its own directory, never fetched.
    directory = os.path.dirname(SCHEMA)
    known = {}
    for name in os.listdir(directory):
        if name.endswith((".schema", ".json")):
            with open(os.path.join(directory, name), encoding="utf-8") as f:
                other = json.load(f)
            if isinstance(other, dict) and "$id" in other:
                known[other["$id"]] = other
    base = schema.get("$id", "")
    outside = sorted({ref for ref in schema_refs(schema)
                      if not ref.startswith("#") and ref.split("#")[0] not in known
                      and ref.split("#")[0] != base})
    if outside:
        report("ngff schema", False,
               f"{SCHEMA} refers to schemas not in {directory}: {', '.join(outside)}")
        return

    def refuse(uri):
        raise LookupError(f"schema {uri} is not in {directory}")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        resolver = jsonschema.RefResolver.from_schema(schema, store=known,
                                                      handlers={"http": refuse, "https": refuse})
        validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
        errors = sorted(validator.iter_errors(attributes), key=lambda e: list(e.path))
    report("ngff schema", not errors,
           "; ".join(f"{'/'.join(map(str, e.path)) or '(top)'}: {e.message}" for e in errors)
           or os.path.normpath(SCHEMA))
    if errors:
        return
    # What the schema leaves to the text: the scale of every dataset has one value per axis.
    bad = [f"{image.get('name', i)}/{dataset['path']}"
           for i, image in enumerate(attributes["multiscales"])
           for dataset in image["datasets"]
           for transformation in dataset["coordinateTransformations"]
           if transformation["type"] == "scale"
           and len(transformation["scale"]) != len(image["axes"])]
    report("ngff scale per axis", not bad, ", ".join(bad))
    if interval is not None:
        check_interval(attributes, None if interval == "none" else interval)


def main():
    parser = argparse.ArgumentParser(description="Checks a store written by frameburst --zarr.")
    parser.add_argument("store")
    parser.add_argument("--expect-npy", metavar="FILE.npy",
                        help="the array the store must hold, exactly")
    parser.add_argument("--expect-interval", metavar="SECONDS|none",
                        type=lambda text: "none" if text == "none" else float(text),
                        help="the frame interval the image records (none: no interval)")
    parser.add_argument("--expect-chunks", metavar="T,Y,X",
                        type=lambda text: tuple(int(v) for v in text.split(",")),
                        help="the array's chunks")
    parser.add_argument("--expect-level", metavar="LEVEL", type=int,
                        help="the zlib level of the array's chunks (0: uncompressed)")
    args = parser.parse_args()

    check_attributes(args.store, args.expect_interval)

    try:
        import numpy
        import zarr
    except ImportError as error:
        report("zarr", False, missing("zarr", error))
        return 1
    expected = None
    if args.expect_npy is not None:
        try:
            expected = numpy.load(args.expect_npy)
        except (OSError, ValueError) as error:
            report("expected array", False, str(error))

    def compare(check, values):
        if expected is None:
            return
        if values.shape != expected.shape or values.dtype != expected.dtype:
            report(check, False, f"{values.dtype}{values.shape}, {args.expect_npy} holds "
                   f"{expected.dtype}{expected.shape}")
            return
        differ = numpy.argwhere(values != expected)
        report(check, len(differ) == 0, "" if len(differ) == 0 else
               f"{len(differ)} samples differ from {args.expect_npy}, the first at "
               f"{tuple(int(i) for i in differ[0])}")

    # Whatever a damaged store makes zarr or dask raise is a failed check.
    values = None
    try:
        array = zarr.open_group(args.store, mode="r")["0"]
        report("zarr opens", True,
               f"shape {array.shape}, chunks {array.chunks}, compressor {array.compressor}")
        report("zarr dtype uint16", array.dtype == numpy.dtype("uint16"), str(array.dtype))
        report("zarr ndim 3", array.ndim == 3, str(array.ndim))
        if args.expect_chunks is not None:
            expect("zarr chunks", array.chunks, args.expect_chunks)
        if args.expect_level is not None:
            config = None if array.compressor is None else array.compressor.get_config()
            expected_config = None if args.expect_level == 0 else \
                {"id": "zlib", "level": args.expect_level}
            expect("zarr compressor", config, expected_config)
        try:
            values = array[...]
            compare("zarr values", values)
        except Exception as error:
            report("zarr reads", False, f"{type(error).__name__}: {error}")
    except Exception as error:
        report("zarr opens", False, f"{type(error).__name__}: {error}")

    try:
        import dask.array
    except ImportError as error:
        report("dask", False, missing("dask.array", error))
        return 1
    try:
        read = dask.array.from_zarr(args.store, component="0").compute()
        if expected is not None:
            compare("dask values", read)
        else:
            same = values is not None and numpy.array_equal(read, values)
            report("dask values as zarr's", same)
    except Exception as error:
        report("dask reads", False, f"{type(error).__name__}: {error}")

    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
