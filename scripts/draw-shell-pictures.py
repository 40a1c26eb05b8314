#!/usr/bin/env python3
"""Draws the desktop shell's pictures: the launch chooser's day and night hero pictures, the
served desktop app's logo, the application icon and the tray icon. Deterministic; run it again
after changing a drawing and commit what it writes."""

import io
import math
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFilter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UI = os.path.join(ROOT, "desktop-shell", "ui")
ICONS = os.path.join(ROOT, "desktop-shell", "src", "context", "icons")

HERO_SIZE = (1440, 811)


def lerp(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(len(a)))


def vertical_gradient(size, stops):
    """stops: list of (position 0..1, rgb)."""
    w, h = size
    img = Image.new("RGB", size)
    px = ImageDraw.Draw(img)
    for y in range(h):
        t = y / max(1, h - 1)
        for i in range(len(stops) - 1):
            p0, c0 = stops[i]
            p1, c1 = stops[i + 1]
            if p0 <= t <= p1:
                px.line([(0, y), (w, y)], fill=lerp(c0, c1, (t - p0) / max(1e-6, p1 - p0)))
                break
    return img


def ridge(width, base, amplitude, seed, step=6):
    rnd = random.Random(seed)
    phases = [rnd.uniform(0, math.tau) for _ in range(4)]
    freqs = [1.3, 2.9, 6.1, 13.7]
    amps = [1.0, 0.45, 0.2, 0.08]
    points = []
    for x in range(0, width + step, step):
        u = x / width
        y = sum(a * math.sin(f * math.tau * u + p) for a, f, p in zip(amps, freqs, phases))
        points.append((x, base - amplitude * y))
    return points


def draw_otter(draw, cx, cy, scale, body, belly, eye):
    """A floating otter seen from the side, on its back, paws up."""
    s = scale
    draw.ellipse([cx - 95 * s, cy - 22 * s, cx + 75 * s, cy + 22 * s], fill=body)
    draw.ellipse([cx - 70 * s, cy - 18 * s, cx + 45 * s, cy + 8 * s], fill=belly)
    draw.ellipse([cx + 48 * s, cy - 42 * s, cx + 108 * s, cy + 6 * s], fill=body)
    draw.ellipse([cx + 92 * s, cy - 22 * s, cx + 116 * s, cy - 6 * s], fill=belly)
    draw.ellipse([cx + 74 * s, cy - 30 * s, cx + 82 * s, cy - 22 * s], fill=eye)
    draw.ellipse([cx + 56 * s, cy - 48 * s, cx + 70 * s, cy - 34 * s], fill=body)
    draw.ellipse([cx + 10 * s, cy - 40 * s, cx + 26 * s, cy - 14 * s], fill=body)
    draw.ellipse([cx - 12 * s, cy - 38 * s, cx + 4 * s, cy - 14 * s], fill=body)
    draw.polygon([(cx - 92 * s, cy - 6 * s), (cx - 150 * s, cy - 16 * s), (cx - 150 * s, cy - 4 * s),
                  (cx - 92 * s, cy + 10 * s)], fill=body)


def add_glow(img, box, colour, blur):
    """A soft light around a sun or moon; returns a fresh drawing context on the picture."""
    glow = Image.new("RGBA", img.size, (0, 0, 0, 0))
    ImageDraw.Draw(glow).ellipse(box, fill=colour)
    glow = glow.filter(ImageFilter.GaussianBlur(blur))
    img.paste(glow, (0, 0), glow)
    return ImageDraw.Draw(img, "RGBA")


def hero(night):
    w, h = HERO_SIZE
    if night:
        sky = [(0.0, (9, 16, 34)), (0.55, (22, 39, 68)), (0.8, (36, 64, 92)), (1.0, (22, 44, 60))]
    else:
        sky = [(0.0, (126, 182, 214)), (0.5, (186, 218, 230)), (0.78, (238, 222, 196)), (1.0, (214, 230, 226))]
    img = vertical_gradient(HERO_SIZE, sky)
    draw = ImageDraw.Draw(img, "RGBA")
    rnd = random.Random(7 if night else 3)

    if night:
        for _ in range(260):
            x, y = rnd.uniform(0, w), rnd.uniform(0, h * 0.55)
            r = rnd.choice([0.6, 0.8, 1.0, 1.4])
            a = rnd.randint(90, 230)
            draw.ellipse([x - r, y - r, x + r, y + r], fill=(235, 240, 255, a))
        draw = add_glow(img, [1040, 70, 1240, 270], (210, 226, 255, 70), 40)
        draw.ellipse([1100, 130, 1180, 210], fill=(238, 242, 250, 255))
        draw.ellipse([1122, 124, 1196, 198], fill=(24, 42, 72, 255))
    else:
        draw = add_glow(img, [980, 60, 1260, 340], (255, 236, 190, 120), 50)
        draw.ellipse([1070, 150, 1170, 250], fill=(255, 244, 214, 255))
        for i in range(5):
            cx, cy = rnd.uniform(80, 1300), rnd.uniform(60, 260)
            for j in range(5):
                rx, ry = rnd.uniform(40, 90), rnd.uniform(16, 30)
                ox = cx + j * rnd.uniform(30, 50)
                draw.ellipse([ox - rx, cy - ry, ox + rx, cy + ry], fill=(255, 255, 255, 120))

    far = (44, 70, 96) if night else (120, 158, 170)
    mid = (26, 48, 62) if night else (74, 118, 112)
    near = (16, 32, 40) if night else (46, 86, 74)
    for pts, colour in ((ridge(w, 430, 46, 11), far), (ridge(w, 470, 38, 23), mid)):
        draw.polygon(pts + [(w, h), (0, h)], fill=colour)
    water_top = 500
    water = vertical_gradient((w, h - water_top),
                              [(0.0, (30, 58, 82) if night else (112, 170, 180)),
                               (1.0, (12, 26, 40) if night else (48, 104, 118))])
    img.paste(water, (0, water_top))
    draw = ImageDraw.Draw(img, "RGBA")
    # A headland on the left that slopes down into the water.
    shore = [(x, y + max(0.0, (x - 300) / 240) ** 2 * 120) for x, y in ridge(w, 520, 22, 41, step=4) if x <= 560]
    draw.polygon(shore + [(640, h), (0, h)], fill=near)
    for i in range(70):
        y = rnd.uniform(water_top + 8, h - 10)
        x = rnd.uniform(500, w)
        length = rnd.uniform(30, 140) * (0.4 + (y - water_top) / (h - water_top))
        a = rnd.randint(30, 80)
        draw.line([(x, y), (x + length, y)], fill=(255, 255, 255, a) if not night else (190, 210, 255, a), width=2)
    if night:
        for i in range(24):
            y = water_top + 10 + i * 9
            half = 26 + i * 3
            draw.line([(1140 - half, y), (1140 + half, y)], fill=(220, 230, 255, 70 - i * 2), width=2)
    body = (58, 44, 34) if not night else (40, 32, 28)
    belly = (142, 112, 82) if not night else (96, 80, 66)
    draw_otter(draw, 900, 640, 1.35, body, belly, (16, 12, 10))
    for k in range(3):
        r = 150 + k * 36
        draw.ellipse([900 - r, 640 - r * 0.18, 900 + r, 640 + r * 0.18],
                     outline=(255, 255, 255, 60 - k * 15) if not night else (200, 220, 255, 50 - k * 12), width=2)
    return img


def desktop_logo():
    size = 128
    img = Image.new("RGBA", (size * 4, size * 4), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle([16, 16, 496, 496], radius=112, fill=(40, 52, 120, 255))
    d.rounded_rectangle([16, 16, 496, 256], radius=112, fill=(66, 84, 178, 255))
    d.rectangle([16, 200, 496, 256], fill=(66, 84, 178, 255))
    d.polygon([(136, 148), (206, 148), (256, 300), (306, 148), (376, 148), (286, 380), (226, 380)],
              fill=(255, 255, 255, 255))
    return img.resize((size, size), Image.LANCZOS)


def product_mark(size, background):
    """The product mark on a rounded tile: a rounded body with an accent crescent."""
    k = 4
    big = size * k
    img = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    if background:
        d.rounded_rectangle([0, 0, big - 1, big - 1], radius=big * 0.22, fill=(255, 255, 255, 255))
    pad = big * 0.14
    d.ellipse([pad, pad * 1.3, big - pad, big - pad * 0.7], fill=(17, 36, 56, 255))
    d.ellipse([big * 0.46, big * 0.2, big * 0.86, big * 0.6], fill=(30, 107, 97, 255))
    d.ellipse([big * 0.5, big * 0.26, big * 0.8, big * 0.56], fill=(17, 36, 56, 255))
    return img.resize((size, size), Image.LANCZOS)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print(os.path.relpath(path, ROOT), len(data), "bytes")


def encode(img, fmt, **kw):
    out = io.BytesIO()
    img.save(out, fmt, **kw)
    return out.getvalue()


def main():
    for night, name in ((False, "cove-otter-day.webp"), (True, "cove-otter-night.webp")):
        write(os.path.join(UI, "assets", name), encode(hero(night), "WEBP", quality=72, method=6))
    write(os.path.join(UI, "vexal-desktop-logo.png"), encode(desktop_logo(), "PNG", optimize=True))
    sizes = [16, 24, 32, 48, 64, 128, 256]
    largest = product_mark(256, True)
    write(os.path.join(ICONS, "icon.ico"),
          encode(largest, "ICO", sizes=[(s, s) for s in sizes],
                 append_images=[product_mark(s, True) for s in sizes]))
    write(os.path.join(ICONS, "tray.png"), encode(product_mark(32, False), "PNG", optimize=True))


if __name__ == "__main__":
    sys.exit(main())
