// Draws one moment of a replay with Canvas 2D, in the OpenGL window's
// colours and order: terrain, field of view, fixed objects, martians,
// vehicle, then the controller's debug layer on top.
//
// The fixed objects are drawn once, at half alpha (not seen), into an
// offscreen layer that is redrawn only when the camera or the canvas
// changes; each frame composes the terrain, the view, that layer, the
// objects the telemetry lists (full alpha over their half-alpha copy),
// the movers and the debug drawing.

const rgb = (r, g, b) => `rgb(${r}, ${g}, ${b})`;

// The window's colours (floats 0..1 there), as 8-bit channels.
export const COLOURS = {
  background: rgb(0, 0, 0),
  terrain: rgb(191, 191, 191),   // 0.75
  view: rgb(255, 255, 255),
  vehicle: rgb(64, 128, 0),       // 0.25, 0.5, 0
  h: rgb(0, 255, 0),              // home
  c: rgb(128, 64, 0),             // crater: 0.5, 0.25, 0
  b: rgb(102, 102, 102),          // boulder: 0.4
  martian: rgb(255, 0, 0),
  debug: '#ff00ff',
};

export const UNSEEN_ALPHA = 0.5;
const BACK_OFFSET = 0.29289323;  // 1 - sqrt(0.5), in triangle sizes
const DEBUG_LINE_WIDTH = 2;      // canvas pixels
const MOVER_MIN_PIXELS = 5;
const VEHICLE_MIN_SIZE = 0.5;    // map units
const MARTIAN_MIN_SIZE = 0.4;

// The window's mover sizes are max(0.5, 5 pixels) and max(0.4, 5 pixels).
export function vehicleSize(scale) {
  return Math.max(VEHICLE_MIN_SIZE, MOVER_MIN_PIXELS / scale);
}
export function martianSize(scale) {
  return Math.max(MARTIAN_MIN_SIZE, MOVER_MIN_PIXELS / scale);
}

// The field of view: an ellipse with the vehicle at its rear focus, reaching
// frontView ahead and rearView behind along the heading.
export function viewEllipse(vehicleParams) {
  const front = vehicleParams.frontView;
  const rear = vehicleParams.rearView;
  const offset = (front - rear) / 2;
  const semiMajor = (front + rear) / 2;
  return { offset, semiMajor, semiMinor: Math.sqrt(semiMajor * semiMajor - offset * offset) };
}

// Nose, left rear corner, right rear corner, in world coordinates.
export function moverTriangle(x, y, dirDegrees, size) {
  const rad = (dirDegrees * Math.PI) / 180;
  const fx = Math.cos(rad);
  const fy = Math.sin(rad);
  const lx = -fy;
  const ly = fx;
  const backX = x - BACK_OFFSET * size * fx;
  const backY = y - BACK_OFFSET * size * fy;
  return [
    [x + size * fx, y + size * fy],
    [backX + size * lx, backY + size * ly],
    [backX - size * lx, backY - size * ly],
  ];
}

function circlePath(ctx, camera, o) {
  const [px, py] = camera.toScreen(o.x, o.y);
  ctx.moveTo(px + o.r * camera.scale, py);
  ctx.arc(px, py, o.r * camera.scale, 0, 2 * Math.PI);
}

// A closed path through the corners (world coordinates), begun afresh.
function trianglePath(ctx, camera, corners) {
  ctx.beginPath();
  corners.forEach(([x, y], i) => {
    const [px, py] = camera.toScreen(x, y);
    if (i === 0) ctx.moveTo(px, py);
    else ctx.lineTo(px, py);
  });
  ctx.closePath();
}

function fillTriangle(ctx, camera, corners, colour) {
  ctx.fillStyle = colour;
  trianglePath(ctx, camera, corners);
  ctx.fill();
}

// The fixed objects at half alpha, one path per kind, skipping those off
// the canvas. Draws into a cleared layer of the camera's size.
export function drawFixedLayer(ctx, camera, objects) {
  ctx.clearRect(0, 0, camera.width, camera.height);
  const [minX, minY, maxX, maxY] = camera.visibleWorld();
  ctx.globalAlpha = UNSEEN_ALPHA;
  for (const kind of ['h', 'c', 'b']) {
    ctx.beginPath();
    for (const o of objects) {
      if (o.kind !== kind) continue;
      if (o.x + o.r < minX || o.x - o.r > maxX || o.y + o.r < minY || o.y - o.r > maxY) continue;
      circlePath(ctx, camera, o);
    }
    ctx.fillStyle = COLOURS[kind];
    ctx.fill();
  }
  ctx.globalAlpha = 1;
}

// The second game's vehicle and its debug drawing's default colour when
// two games play side by side; the first keeps the window's colours.
export const SECOND_GAME = { vehicle: rgb(0, 90, 255), debug: '#ff9900' };
const LABEL_FONT_PIXELS = 12;
const LABEL_MAX_CHARS = 40;

// True when a mover has a place to be drawn at: the document writes a
// number that is nan or infinite as null.
export function placed(x, y, dir) {
  return [x, y, dir].every(Number.isFinite);
}

// One whole picture. `moments` holds one entry per game: {vehicle: {x, y,
// dir}, seen: [object indexes], martians: [[x, y, dir, speed]], debug:
// record or null, colour, debugColour, label (drawn beside the vehicle
// when not null), outline (martians' outline colour, or null)}. A vehicle
// or martian without a place (see placed) is left out.
// `placement` {x, y, width, height} is where the fixed layer goes on the
// canvas (the whole canvas when it was drawn for the current camera).
export function drawMoment(ctx, camera, world, view, fixedLayer, placement, moments) {
  const { width, height } = camera;
  ctx.fillStyle = COLOURS.background;
  ctx.fillRect(0, 0, width, height);

  const half = world.size / 2;
  const [tx0, ty0] = camera.toScreen(-half, half);
  const [tx1, ty1] = camera.toScreen(half, -half);
  ctx.fillStyle = COLOURS.terrain;
  ctx.fillRect(tx0, ty0, tx1 - tx0, ty1 - ty0);

  if (view.semiMinor > 0) {
    ctx.fillStyle = COLOURS.view;
    for (const m of moments) {
      const v = m.vehicle;
      if (!placed(v.x, v.y, v.dir)) continue;
      const rad = (v.dir * Math.PI) / 180;
      const [ex, ey] = camera.toScreen(v.x + view.offset * Math.cos(rad), v.y + view.offset * Math.sin(rad));
      ctx.beginPath();
      // Screen y points down, so the heading's angle turns the other way.
      ctx.ellipse(ex, ey, view.semiMajor * camera.scale, view.semiMinor * camera.scale, -rad, 0, 2 * Math.PI);
      ctx.fill();
    }
  }

  drawLayerPart(ctx, fixedLayer, placement, width, height);

  const seen = moments.length === 1 ? moments[0].seen : [...new Set(moments.flatMap((m) => m.seen))];
  for (const kind of ['h', 'c', 'b']) {
    ctx.beginPath();
    let any = false;
    for (const index of seen) {
      const o = world.objects[index];
      if (!o || o.kind !== kind) continue;
      circlePath(ctx, camera, o);
      any = true;
    }
    if (any) {
      ctx.fillStyle = COLOURS[kind];
      ctx.fill();
    }
  }

  const mSize = martianSize(camera.scale);
  for (const m of moments) {
    for (const [mx, my, mdir] of m.martians) {
      if (!placed(mx, my, mdir)) continue;
      const corners = moverTriangle(mx, my, mdir, mSize);
      fillTriangle(ctx, camera, corners, COLOURS.martian);
      if (m.outline) strokeTriangle(ctx, camera, corners, m.outline);
    }
  }
  const vSize = vehicleSize(camera.scale);
  const shown = moments.filter((m) => placed(m.vehicle.x, m.vehicle.y, m.vehicle.dir));
  for (const m of shown) {
    fillTriangle(ctx, camera, moverTriangle(m.vehicle.x, m.vehicle.y, m.vehicle.dir, vSize), m.colour);
  }
  for (const m of shown) {
    if (m.label !== null && m.label !== undefined) drawLabel(ctx, camera, m, vSize);
  }
  for (const m of moments) {
    if (m.debug) drawDebug(ctx, camera, m.debug, m.debugColour);
  }
}

// Puts the part of `layer` that lands on the canvas (width x height) when
// the whole layer goes to `placement`, copying no pixel that falls outside.
function drawLayerPart(ctx, layer, placement, width, height) {
  const kx = placement.width / layer.width;
  const ky = placement.height / layer.height;
  const x0 = Math.max(0, placement.x);
  const y0 = Math.max(0, placement.y);
  const x1 = Math.min(width, placement.x + placement.width);
  const y1 = Math.min(height, placement.y + placement.height);
  if (x1 <= x0 || y1 <= y0) return;
  ctx.drawImage(layer, (x0 - placement.x) / kx, (y0 - placement.y) / ky, (x1 - x0) / kx, (y1 - y0) / ky,
    x0, y0, x1 - x0, y1 - y0);
}

function strokeTriangle(ctx, camera, corners, colour) {
  ctx.strokeStyle = colour;
  ctx.lineWidth = 1.5;
  trianglePath(ctx, camera, corners);
  ctx.stroke();
}

function drawLabel(ctx, camera, m, size) {
  const text = m.label.length > LABEL_MAX_CHARS ? `${m.label.slice(0, LABEL_MAX_CHARS - 1)}…` : m.label;
  const [px, py] = camera.toScreen(m.vehicle.x, m.vehicle.y);
  const offset = size * camera.scale + 4;
  ctx.font = `600 ${LABEL_FONT_PIXELS}px system-ui, sans-serif`;
  ctx.textBaseline = 'middle';
  ctx.textAlign = 'left';
  const w = ctx.measureText(text).width;
  ctx.fillStyle = 'rgba(0, 0, 0, 0.6)';
  ctx.fillRect(px + offset - 2, py - LABEL_FONT_PIXELS / 2 - 2, w + 4, LABEL_FONT_PIXELS + 4);
  ctx.fillStyle = m.colour;
  ctx.fillText(text, px + offset, py);
}

function drawDebug(ctx, camera, record, defaultColour = COLOURS.debug) {
  ctx.lineWidth = DEBUG_LINE_WIDTH;
  for (const line of record.lines || []) {
    const [x1, y1, x2, y2, colour] = line;
    if (![x1, y1, x2, y2].every(Number.isFinite)) continue;
    const [p1x, p1y] = camera.toScreen(x1, y1);
    const [p2x, p2y] = camera.toScreen(x2, y2);
    ctx.strokeStyle = typeof colour === 'string' ? colour : defaultColour;
    ctx.beginPath();
    ctx.moveTo(p1x, p1y);
    ctx.lineTo(p2x, p2y);
    ctx.stroke();
  }
  for (const circle of record.circles || []) {
    const [x, y, r, colour] = circle;
    if (![x, y, r].every(Number.isFinite)) continue;
    const [px, py] = camera.toScreen(x, y);
    ctx.strokeStyle = typeof colour === 'string' ? colour : defaultColour;
    ctx.beginPath();
    ctx.arc(px, py, Math.max(1, r * camera.scale), 0, 2 * Math.PI);
    ctx.stroke();
  }
}
