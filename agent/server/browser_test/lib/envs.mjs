// Agents shared by several journeys, started on first use and stopped once
// at the end of the run (a failed stop fails the run: the agent must end cleanly).
import { ConsoleEnv } from './env.mjs';

const started = new Map();

export const FIRST_RUN = 'first-run';
export const CONFIGURED = 'configured';
export const HOSTILE = 'hostile';
export const DIMENSION = 'dimension';
export const HOSTILE_TEXT = '<img src=x onerror=window.__x=1>';
export const COMPANY = 'Siam Parcel Co.';
// The simulated depth camera over a box on a table, the local WebSocket
// server on, and a preset near the box under a hostile alias.
export const CAMERA = 'camera';
export const CAMERA_SCENE = { table_mm: 800, box: { length: 300, width: 200, height: 150 } };
export const CAMERA_PRESET = { alias: HOSTILE_TEXT, width_mm: 205, length_mm: 305, height_mm: 150 };

const options = {
  [FIRST_RUN]: {},
  [CONFIGURED]: { configured: true, company: COMPANY },
  [HOSTILE]: { configured: true, company: HOSTILE_TEXT },
  // Its own agent, as the journey leaves the camera connected and calibrated,
  // with the simulated camera over a bare table.
  [DIMENSION]: { configured: true, company: COMPANY, cameraScene: { table_mm: 800 } },
  [CAMERA]: {
    configured: true,
    company: COMPANY,
    cameraScene: CAMERA_SCENE,
    settings: { dimension_presets_enabled: true, dimension_presets: [CAMERA_PRESET] },
  },
};

export function sharedEnv(name) {
  if (!started.has(name)) {
    started.set(name, ConsoleEnv.start(options[name]));
  }
  return started.get(name);
}

export async function stopAll() {
  const errors = [];
  for (const [name, pending] of started) {
    try {
      await (await pending).stop();
    } catch (e) {
      errors.push(`${name}: ${e.message}`);
    }
  }
  started.clear();
  if (errors.length > 0) throw new Error(`an agent did not end cleanly:\n${errors.join('\n')}`);
}
