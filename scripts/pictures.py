#!/usr/bin/python3
"""The demos' pictures, drawn with matplotlib from the maps a run wrote.

Usage:
  scripts/pictures.py demo OUTDIR DEMO_DIR       demo_final.png, demo_steps.png
  scripts/pictures.py ensemble OUTDIR DEMO_DIR   ensemble_demo.png
  scripts/pictures.py flood OUTDIR DEMO_DIR      flood_demo_final.png, flood_demo_steps.png

OUTDIR holds the run's maps (final.tif, step_<s>.tif, ...); DEMO_DIR is the
demo's input folder (developed.tif marks water and other excluded cells with
255, demand.csv gives the years of the steps). The pictures go into OUTDIR.
The flood pictures print one line per step: "step abandoned adapted".

Every picture carries its own legend. The steps take their colours from
matplotlib's viridis map, which stays distinguishable in grey and for
colour-blind readers. The PNG files carry no time stamp or software name,
so drawing the same maps again gives the same bytes.
"""
import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402
from matplotlib.patches import Patch, Rectangle  # noqa: E402
from osgeo import gdal  # noqa: E402

gdal.UseExceptions()

INT_NULL = -2147483648
EXCLUDED = 255  # developed.tif's value for water and other excluded cells
UNDEVELOPED = "#dfe9c9"
BEFORE = "#c4c4c4"
DPI = 100

# Fixed text rendering and no metadata: the same maps give the same bytes.
plt.rcParams.update({"font.family": "DejaVu Sans", "font.size": 11, "svg.hashsalt": "orvane",
                     "path.simplify": False})


def read(path):
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    return band.ReadAsArray(), band.GetNoDataValue()


def step_years(demo):
    with open(os.path.join(demo, "demand.csv"), newline="") as f:
        rows = [r for r in csv.reader(f) if r and r[0].strip()]
    return [r[0].strip() for r in rows[1:]]


def step_label(s, years):
    return "developed in step %d (%s)" % (s, years[s - 1])


def step_colors(steps):
    # Evenly spaced along viridis, its pale yellow end left out so that the
    # last step stays visible against the pale undeveloped land.
    return [matplotlib.colormaps["viridis"](x) for x in np.linspace(0.0, 0.85, steps)]


def class_rgba(classes, colors):
    """RGBA picture of a class map: class k takes colors[k]; class -1 is clear."""
    rgba = np.zeros(classes.shape + (4,))
    for k, c in enumerate(colors):
        rgba[classes == k] = matplotlib.colors.to_rgba(c)
    return rgba


def development_classes(values, land, steps):
    """0 undeveloped, 1 developed before, 1 + s developed in step s, -1 excluded."""
    c = np.full(values.shape, -1, dtype=np.int16)
    c[land] = 0
    c[land & (values == 0)] = 1
    for s in range(1, steps + 1):
        c[land & (values == s)] = 1 + s
    return c


def show_map(ax, rgba, title=None):
    ax.imshow(rgba, interpolation="nearest")
    ax.set_xticks([])
    ax.set_yticks([])
    for spine in ax.spines.values():
        spine.set_color("#bbbbbb")
    if title:
        ax.set_title(title, fontsize=12)


def save(fig, path):
    # No "Software" text chunk and no time: regenerating keeps the bytes.
    fig.savefig(path, dpi=DPI, metadata={"Software": None}, facecolor="white", bbox_inches="tight",
                pad_inches=0.15)
    plt.close(fig)


def land_of(demo):
    developed, _ = read(os.path.join(demo, "developed.tif"))
    return developed != EXCLUDED


def development_legend(years, steps):
    colors = step_colors(steps)
    handles = [Patch(facecolor=UNDEVELOPED, edgecolor="#777777", label="undeveloped"),
               Patch(facecolor=BEFORE, edgecolor="#777777", label="developed before %s" % years[0])]
    handles += [Patch(facecolor=colors[s - 1], edgecolor="#777777", label=step_label(s, years))
                for s in range(1, steps + 1)]
    handles.append(Patch(facecolor="white", edgecolor="#777777", label="water and other excluded cells"))
    return handles


def draw_demo(out, demo):
    years = step_years(demo)
    steps = len(years)
    land = land_of(demo)
    colors = [UNDEVELOPED, BEFORE] + step_colors(steps)
    legend = development_legend(years, steps)

    final, _ = read(os.path.join(out, "final.tif"))
    fig, ax = plt.subplots(figsize=(10.5, 7.2))
    show_map(ax, class_rgba(development_classes(final, land, steps), colors),
             "Olinda, Brazil: simulated development, %s to %s (seed 42)" % (years[0], years[-1]))
    ax.legend(handles=legend, loc="upper left", bbox_to_anchor=(1.01, 1.0), frameon=False,
              title="final.tif: when each cell was developed", title_fontsize=11, alignment="left")
    fig.tight_layout()
    save(fig, os.path.join(out, "demo_final.png"))

    fig, axes = plt.subplots(1, steps, figsize=(3.6 * steps, 4.9))
    for s in range(1, steps + 1):
        values, _ = read(os.path.join(out, "step_%d.tif" % s))
        show_map(axes[s - 1], class_rgba(development_classes(values, land, steps), colors),
                 "after step %d (%s)" % (s, years[s - 1]))
    fig.legend(handles=legend, loc="lower center", ncol=4, frameon=False, fontsize=10)
    fig.suptitle("Olinda, Brazil: development after each step; each step's new cells keep their colour",
                 fontsize=13)
    fig.tight_layout(rect=(0, 0.13, 1, 0.96))
    save(fig, os.path.join(out, "demo_steps.png"))


def probability_rgba(prob, prob_null, land, before):
    """RGBA picture of a probability map. Probability 0 gets a colour of its
    own outside the ramp, so that a cell no replicate developed never looks
    like a cell few developed; cells developed before the run are grey."""
    valid = land & np.isfinite(prob)
    if prob_null is not None:
        valid &= prob != prob_null
    never = valid & ~before & (prob == 0)
    some = valid & ~before & (prob > 0)
    rgba = np.zeros(prob.shape + (4,))
    rgba[never] = matplotlib.colors.to_rgba(UNDEVELOPED)
    rgba[before] = matplotlib.colors.to_rgba(BEFORE)
    rgba[some] = matplotlib.colormaps["viridis"](np.clip(prob[some], 0.0, 1.0))
    return rgba


def draw_ensemble(out, demo, runs):
    years = step_years(demo)
    steps = len(years)
    land = land_of(demo)
    prob, prob_null = read(os.path.join(out, "olinda_prob.tif"))
    mean_step, mean_null = read(os.path.join(out, "olinda_mean_step.tif"))
    # Replicate 0, numbered with as many digits as the last replicate has.
    one, _ = read(os.path.join(out, "olinda_runs", "olinda_%0*d.tif" % (len(str(max(runs - 1, 0))), 0)))

    before = land & (mean_step == 0)
    if mean_null is not None:
        before &= mean_step != mean_null
    rgba = probability_rgba(prob, prob_null, land, before)
    cmap = matplotlib.colormaps["viridis"]

    colors = [UNDEVELOPED, BEFORE] + step_colors(steps)
    fig = plt.figure(figsize=(15, 8.4))
    grid = fig.add_gridspec(2, 2, height_ratios=(1, 0.2), hspace=0.12, wspace=0.04)
    ax_prob = fig.add_subplot(grid[0, 0])
    ax_one = fig.add_subplot(grid[0, 1])
    show_map(ax_prob, rgba, "Share of %d replicates that develop each cell by %s" % (runs, years[-1]))
    show_map(ax_one, class_rgba(development_classes(one, land, steps), colors),
             "One replicate (seed 42): when each cell was developed")

    bar_ax = ax_prob.inset_axes((0.05, -0.16, 0.6, 0.04))
    bar = fig.colorbar(matplotlib.cm.ScalarMappable(norm=matplotlib.colors.Normalize(0, 1), cmap=cmap),
                       cax=bar_ax, orientation="horizontal")
    bar.set_label("share of replicates, above 0")
    ax_prob.legend(handles=[Patch(facecolor=UNDEVELOPED, edgecolor="#777777", label="0: no replicate"),
                            Patch(facecolor=BEFORE, edgecolor="#777777",
                                  label="developed before %s" % years[0]),
                            Patch(facecolor="white", edgecolor="#777777", label="water, excluded")],
                   loc="upper left", bbox_to_anchor=(0.68, -0.08), frameon=False, fontsize=10)
    ax_one.legend(handles=development_legend(years, steps), loc="upper center",
                  bbox_to_anchor=(0.5, -0.03), ncol=2, frameon=False, fontsize=10)
    save(fig, os.path.join(out, "ensemble_demo.png"))


def flood_classes(out, demo, steps, land):
    """The final class map and, per step, the affected cells and their counts."""
    at = lambda name: os.path.join(out, name)
    final, _ = read(at("final.tif"))
    adapted_last, _ = read(at("adaptation_%d.tif" % steps))
    # In a flood run undeveloped cells are no data and abandoned cells -n.
    c = np.full(final.shape, -1, dtype=np.int16)
    c[land] = 0
    c[land & (final == 0)] = 1
    c[land & (final >= 1)] = 2
    c[land & (final >= 0) & (final != INT_NULL) & (adapted_last > 0)] = 3
    c[land & (final < 0) & (final != INT_NULL)] = 4

    per_step = []
    before = np.zeros(final.shape, dtype=np.int32)
    for s in range(1, steps + 1):
        state, _ = read(at("step_%d.tif" % s))
        now, _ = read(at("adaptation_%d.tif" % s))
        abandoned = land & (state == -s)
        adapted = land & (now > 0) & (now != before) & ~abandoned
        k = np.full(final.shape, -1, dtype=np.int16)
        k[land] = 0
        k[land & (state >= 0) & (state != INT_NULL)] = 1
        k[adapted] = 3
        k[abandoned] = 4
        per_step.append((k, int(abandoned.sum()), int(adapted.sum())))
        before = np.where(now == INT_NULL, 0, now)
    return c, per_step


def affected_boxes(mask, margin=10, gap=30):
    """Boxes (r0, r1, c0, c1) around the groups of affected cells, the groups
    split where no affected cell lies for `gap` rows."""
    rows = np.flatnonzero(mask.any(axis=1))
    if rows.size == 0:
        return []
    groups, start = [], rows[0]
    for a, b in zip(rows[:-1], rows[1:]):
        if b - a > gap:
            groups.append((start, a))
            start = b
    groups.append((start, rows[-1]))
    boxes = []
    for r0, r1 in groups:
        cols = np.flatnonzero(mask[r0:r1 + 1].any(axis=0))
        boxes.append((max(r0 - margin, 0), min(r1 + margin, mask.shape[0] - 1),
                      max(cols[0] - margin, 0), min(cols[-1] + margin, mask.shape[1] - 1)))
    return boxes


def frame(ax, box, name):
    r0, r1, c0, c1 = box
    ax.add_patch(Rectangle((c0 - 0.5, r0 - 0.5), c1 - c0 + 1, r1 - r0 + 1, fill=False, edgecolor="black",
                           linewidth=1.2))
    ax.annotate(name, (c0 - 1, r0 - 1), ha="right", va="bottom", fontsize=11, fontweight="bold")


def enlarged(ax, rgba, box, title):
    r0, r1, c0, c1 = box
    show_map(ax, rgba[r0:r1 + 1, c0:c1 + 1], title)
    for spine in ax.spines.values():
        spine.set_color("black")
        spine.set_linewidth(1.2)


def draw_flood(out, demo):
    years = step_years(demo)
    steps = len(years)
    land = land_of(demo)
    final, per_step = flood_classes(out, demo, steps, land)
    floods = sum(1 for line in open(os.path.join(out, "floods.log")) if line.strip() and line[0].isdigit())
    abandoned = sum(a for _, a, _ in per_step)
    adapted = sum(b for _, _, b in per_step)
    for s, (_, a, b) in enumerate(per_step, 1):
        print("%d %d %d" % (s, a, b))

    adapted_color, abandoned_color = "#1f78b4", "#e31a1c"
    colors = [UNDEVELOPED, BEFORE, "#f2b872", adapted_color, abandoned_color]
    legend = [Patch(facecolor=c, edgecolor="#777777", label=l) for c, l in zip(
        colors, ["undeveloped", "developed before %s" % years[0],
                 "developed %s to %s" % (years[0], years[-1]), "adapted to floods", "abandoned after a flood"])]
    legend.append(Patch(facecolor="white", edgecolor="#777777", label="sea, rivers, other excluded cells"))
    boxes = affected_boxes(final >= 3)
    fig = plt.figure(figsize=(15, 7.6))
    grid = fig.add_gridspec(2, 1 + max(len(boxes), 1), width_ratios=[3] + [1] * max(len(boxes), 1),
                            height_ratios=(0.42, 1))
    ax = fig.add_subplot(grid[:, 0])
    rgba = class_rgba(final, colors)
    show_map(ax, rgba, "Olinda, Brazil, %s to %s, with coastal floods (seed 42)" % (years[0], years[-1]))
    legend_ax = fig.add_subplot(grid[0, 1:])
    legend_ax.set_axis_off()
    legend_ax.legend(handles=legend, loc="upper left", frameon=False, ncol=2,
                     title="%d floods: %d cells abandoned, %d adapted" % (floods, abandoned, adapted),
                     title_fontsize=11, alignment="left")
    for i, box in enumerate(boxes):
        name = chr(ord("A") + i)
        frame(ax, box, name)
        enlarged(fig.add_subplot(grid[1, 1 + i]), rgba, box, "%s, enlarged" % name)
    fig.tight_layout()
    save(fig, os.path.join(out, "flood_demo_final.png"))

    step_colors_ = [UNDEVELOPED, BEFORE, BEFORE, adapted_color, abandoned_color]
    step_legend = [Patch(facecolor=c, edgecolor="#777777", label=l) for c, l in zip(
        [UNDEVELOPED, BEFORE, adapted_color, abandoned_color, "white"],
        ["undeveloped", "developed", "adapted in this step", "abandoned in this step",
         "sea, rivers, other excluded cells"])]
    fig, axes = plt.subplots(2, steps, figsize=(3.6 * steps, 8.4), height_ratios=(1, 0.9))
    for s, (k, a, b) in enumerate(per_step, 1):
        rgba = class_rgba(k, step_colors_)
        top, bottom = axes[0][s - 1], axes[1][s - 1]
        show_map(top, rgba, "step %d (%s)\n%d abandoned, %d adapted" % (s, years[s - 1], a, b))
        # The cells this step affected, enlarged; the step's own frame on top.
        boxes = affected_boxes(k >= 3)
        if boxes:
            box = (min(b[0] for b in boxes), max(b[1] for b in boxes), min(b[2] for b in boxes),
                   max(b[3] for b in boxes))
            frame(top, box, "")
            enlarged(bottom, rgba, box, "framed cells, enlarged")
        else:
            bottom.set_axis_off()
            bottom.text(0.5, 0.5, "no cell abandoned\nor adapted", ha="center", va="center",
                        transform=bottom.transAxes, color="#555555")
    fig.legend(handles=step_legend, loc="lower center", ncol=5, frameon=False, fontsize=10)
    fig.suptitle("Cells abandoned or adapted in each step of the flood demo", fontsize=13)
    fig.tight_layout(rect=(0, 0.05, 1, 0.96))
    save(fig, os.path.join(out, "flood_demo_steps.png"))


def main(argv):
    if len(argv) < 4 or argv[1] not in ("demo", "ensemble", "flood"):
        sys.stderr.write(__doc__)
        return 2
    kind, out, demo = argv[1], argv[2], argv[3]
    if kind == "demo":
        draw_demo(out, demo)
    elif kind == "ensemble":
        draw_ensemble(out, demo, int(argv[4]) if len(argv) > 4 else 20)
    else:
        draw_flood(out, demo)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
