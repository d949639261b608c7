// The OME-XML of an OME-TIFF stack (--ome): the description of its first page, schema 2016-06
// (namespace http://www.openmicroscopy.org/Schemas/OME/2016-06), UTF-8:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <OME xmlns="..." Creator="frameburst VERSION" [UUID="urn:uuid:..." of this file]>
//    <Image ID="Image:0" Name="FILE's name">
//     <Pixels ID="Pixels:0" DimensionOrder="XYCZT" Type="uint16" SizeX="W" SizeY="H" SizeZ="1"
//             SizeC="1" SizeT="N" [TimeIncrement="SECONDS" TimeIncrementUnit="s"]
//             BigEndian="false" Interleaved="false">
//      <Channel ID="Channel:0:0" SamplesPerPixel="1"/>
//      <TiffData IFD="0" PlaneCount="N"/>                      one file
//      <TiffData IFD="0" FirstT="T" PlaneCount="n">            a file of several, each of them
//       <UUID FileName="part's name">urn:uuid:...</UUID></TiffData>
//      <Plane TheZ="0" TheC="0" TheT="k" [DeltaT="SECONDS" DeltaTUnit="s"]>
//       [<AnnotationRef ID="Annotation:k"/>]</Plane>            one per page, in page order
//     </Pixels>
//    </Image>
//    [<StructuredAnnotations>
//      <CommentAnnotation ID="Annotation:k"><Value>the frame's comment</Value></CommentAnnotation>
//      ...                                                      one per page that has a comment
//    </StructuredAnnotations>]
//   </OME>
//
// A page's DeltaT is the time of its frame from the first frame of the sequence: (its frame
// number - 1) x the time between consecutive frames. Numbers are written in the shortest form
// that reads back as the same double. A comment is text as the slice labels are: its characters
// when it is valid UTF-8, otherwise one character per byte (Latin-1). Characters XML 1.0 cannot
// hold (controls other than tab, line feed and carriage return; U+FFFE, U+FFFF) become U+FFFD; a
// carriage return is written as a reference, so that a parser keeps it; every other character
// reads back as it is.
//
// A stack in several parts is one multi-file OME-TIFF: every part's first page holds the whole
// document, with the part's own UUID on the OME element, so that a reader opening any part finds
// every plane.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace frameburst {

// One file of the image: its bare name, UUID ("urn:uuid:..."), and its planes.
struct OmeFile {
    std::string name;
    std::string uuid;
    std::uint64_t first_plane = 0;  // TheT of its first page
    std::uint64_t planes = 0;
};

struct OmeImage {
    std::string name;  // the image's, FILE's bare name
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t planes = 0;
    // The frames: plane k is frame first_frame + k * every of the sequence (from 1).
    std::uint64_t first_frame = 1;
    std::uint64_t every = 1;
    double frame_interval = 0;  // between consecutive frames of the sequence, seconds; 0: none
    double time_increment = 0;  // between consecutive planes, seconds
    // The files, when the image lies in several; none: one file, the one holding the document.
    std::vector<OmeFile> files;
    // Plane k's comment (empty: none).
    std::function<std::string_view(std::uint64_t)> comment;
};

// The document of `image` for the file `own` of its files (ignored for one file).
std::string ome_xml(const OmeImage& image, std::size_t own);

// Upper bounds of the document's bytes: whatever the numbers, at most ome_fixed_bound for the
// image named `name`, plus ome_file_bound for each file named so, plus ome_plane_bound for each
// plane with a comment of so many bytes.
std::uint64_t ome_fixed_bound(std::string_view name);
std::uint64_t ome_file_bound(std::string_view name);
std::uint64_t ome_plane_bound(std::uint64_t comment_bytes);

// A new random UUID (version 4), as "urn:uuid:xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string ome_random_uuid();

// Appends `text` as XML character data (`attribute`: inside a double-quoted attribute value),
// decoded as a comment is (see above).
void ome_append_text(std::string& out, std::string_view text, bool attribute);

}  // namespace frameburst
