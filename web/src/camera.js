// Maps world coordinates (map units, y up, terrain centred on the origin)
// to canvas pixels (backing-store pixels, y down) and back. `scale` is
// canvas pixels per map unit; (cx, cy) is the world point at the canvas
// centre. The fitted view shows the whole terrain with a small margin.

const FIT_MARGIN = 0.97;
const MIN_ZOOM = 0.25;  // relative to the fitted scale
const MAX_ZOOM = 400;

export class Camera {
  constructor() {
    this.width = 1;
    this.height = 1;
    this.terrainSize = 1;
    this.scale = 1;
    this.cx = 0;
    this.cy = 0;
  }

  fittedScale() {
    return (Math.min(this.width, this.height) / this.terrainSize) * FIT_MARGIN;
  }

  // New canvas size or terrain: keeps the zoom relative to the fitted view.
  resize(width, height, terrainSize) {
    const zoom = this.scale / this.fittedScale();
    this.width = width;
    this.height = height;
    this.terrainSize = terrainSize;
    this.scale = this.fittedScale() * (Number.isFinite(zoom) && zoom > 0 ? zoom : 1);
  }

  reset() {
    this.scale = this.fittedScale();
    this.cx = 0;
    this.cy = 0;
  }

  toScreen(x, y) {
    return [this.width / 2 + (x - this.cx) * this.scale, this.height / 2 - (y - this.cy) * this.scale];
  }

  toWorld(px, py) {
    return [this.cx + (px - this.width / 2) / this.scale, this.cy - (py - this.height / 2) / this.scale];
  }

  // Multiplies the scale by `factor` keeping the world point under the
  // canvas pixel (px, py) where it is.
  zoomAt(px, py, factor) {
    const [wx, wy] = this.toWorld(px, py);
    const fitted = this.fittedScale();
    this.scale = Math.min(fitted * MAX_ZOOM, Math.max(fitted * MIN_ZOOM, this.scale * factor));
    this.cx = wx - (px - this.width / 2) / this.scale;
    this.cy = wy + (py - this.height / 2) / this.scale;
  }

  panBy(dxPixels, dyPixels) {
    this.cx -= dxPixels / this.scale;
    this.cy += dyPixels / this.scale;
  }

  set(scale, cx, cy) {
    this.scale = scale;
    this.cx = cx;
    this.cy = cy;
  }

  // The world rectangle on the canvas: [minX, minY, maxX, maxY].
  visibleWorld() {
    const [x0, y0] = this.toWorld(0, this.height);
    const [x1, y1] = this.toWorld(this.width, 0);
    return [x0, y0, x1, y1];
  }
}
