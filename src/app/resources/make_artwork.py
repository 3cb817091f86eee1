#!/usr/bin/env python3
"""Draws the updater's artwork: the logo, the banner and the minimal logo.

The SVG files are written here; the PNG logo and the JPEG banner are rendered from them with
rsvg-convert (Debian: librsvg2-bin) and pngtopnm/pnmtojpeg (Debian: netpbm). The results are
committed, so building the updater needs none of these tools.

    python3 src/app/resources/make_artwork.py
"""
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

ACCENT = "#2F6BD8"
ACCENT_DARK = "#2350B0"
INK = "#1C2433"
WHITE = "#FFFFFF"

# The feather, drawn in a 96 x 96 box: a vane around a gently curved shaft from its base near
# the lower left to its tip at the upper right, two splits in the vane and the bare quill below.
BASE = (33.0, 63.0)
TIP = (76.0, 16.0)
LEFT_EDGE = (BASE, (31.5, 37.0), (52.0, 22.5), TIP)
RIGHT_EDGE = (TIP, (70.5, 40.5), (56.5, 59.0), BASE)
SHAFT = ((36.5, 59.5), (56.0, 43.0), (71.0, 21.5))


def cubic(curve, t):
    (x0, y0), (x1, y1), (x2, y2), (x3, y3) = curve
    u = 1 - t
    return (u ** 3 * x0 + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t ** 3 * x3,
            u ** 3 * y0 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t ** 3 * y3)


def quadratic(curve, t):
    (x0, y0), (x1, y1), (x2, y2) = curve
    u = 1 - t
    return (u * u * x0 + 2 * u * t * x1 + t * t * x2, u * u * y0 + 2 * u * t * y1 + t * t * y2)


def split(edge_t, shaft_t, edge):
    """A cut from just outside the vane's edge towards the shaft, slanting back to the base."""
    ex, ey = cubic(edge, edge_t)
    sx, sy = quadratic(SHAFT, shaft_t)
    inner = (ex + (sx - ex) * 0.55, ey + (sy - ey) * 0.55)
    outer = (ex - (sx - ex) * 0.3, ey - (sy - ey) * 0.3)
    return f"M {outer[0]:.2f} {outer[1]:.2f} L {inner[0]:.2f} {inner[1]:.2f}"


def feather(cut_colour):
    (bx, by), (l1x, l1y), (l2x, l2y), (tx, ty) = LEFT_EDGE
    _, (r1x, r1y), (r2x, r2y), _ = RIGHT_EDGE
    vane = (f"M {bx:g} {by:g} C {l1x:g} {l1y:g}, {l2x:g} {l2y:g}, {tx:g} {ty:g} "
            f"C {r1x:g} {r1y:g}, {r2x:g} {r2y:g}, {bx:g} {by:g} Z")
    (s0x, s0y), (s1x, s1y), (s2x, s2y) = SHAFT
    shaft = f"M {s0x:g} {s0y:g} Q {s1x:g} {s1y:g}, {s2x:g} {s2y:g}"
    cuts = " ".join([split(0.45, 0.22, LEFT_EDGE), split(0.40, 0.42, RIGHT_EDGE)])
    return (f'<path d="{vane}" fill="{WHITE}"/>'
            f'<path d="{shaft} {cuts}" fill="none" stroke="{cut_colour}" stroke-width="2.2" '
            f'stroke-linecap="round"/>'
            f'<path d="M {bx:g} {by:g} L 19 79" fill="none" stroke="{WHITE}" stroke-width="4.2" '
            f'stroke-linecap="round"/>')


def mark(size, gradient_id=None):
    """The feather on a rounded accent square, size x size user units."""
    fill = f"url(#{gradient_id})" if gradient_id else ACCENT
    defs = ""
    if gradient_id:
        defs = (f'<defs><linearGradient id="{gradient_id}" gradientUnits="userSpaceOnUse" '
                f'x1="0" y1="0" x2="0" y2="96"><stop offset="0" stop-color="{ACCENT}"/>'
                f'<stop offset="1" stop-color="{ACCENT_DARK}"/></linearGradient></defs>')
    return (f'{defs}<g transform="scale({size / 96.0:g})">'
            f'<rect width="96" height="96" rx="21" fill="{fill}"/>{feather(fill)}</g>')


def svg(width, height, body, view_box=None):
    view_box = view_box or f"0 0 {width} {height}"
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
            f'viewBox="{view_box}">{body}</svg>\n')


def logo_svg():
    return svg(1024, 1024, mark(1024, "face"))


def minimal_logo_svg():
    return svg(96, 96, mark(96))


def banner_svg():
    # No words: the window draws the banner's text itself, so that it can be translated.
    return svg(468, 60,
               f'<rect width="468" height="60" fill="{WHITE}"/>'
               f'<rect y="57" width="468" height="3" fill="{ACCENT}"/>'
               f'<g transform="translate(8 6)">{mark(45, "face")}</g>')


def write(name, text):
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
        f.write(text)


def render_png(svg_text, path, width, height, background=None):
    with tempfile.NamedTemporaryFile("w", suffix=".svg", encoding="utf-8") as source:
        source.write(svg_text)
        source.flush()
        command = ["rsvg-convert", "-w", str(width), "-h", str(height), "-o", path]
        if background:
            command += ["-b", background]
        subprocess.run(command + [source.name], check=True)


def main():
    write("quillcast_logo_minimal.svg", minimal_logo_svg())
    render_png(logo_svg(), os.path.join(HERE, "quillcast_logo.png"), 1024, 1024)
    with tempfile.TemporaryDirectory() as work:
        png = os.path.join(work, "banner.png")
        render_png(banner_svg(), png, 468, 60, WHITE)
        pnm = subprocess.run(["pngtopnm", png], check=True, capture_output=True).stdout
        jpeg = subprocess.run(["pnmtojpeg", "--quality=92", "--optimize"], input=pnm,
                              check=True, capture_output=True).stdout
    with open(os.path.join(HERE, "quillcast_banner.jpg"), "wb") as f:
        f.write(jpeg)


if __name__ == "__main__":
    main()
