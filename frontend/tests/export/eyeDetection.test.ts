// The page's face landmarker: made once and shared, a failed creation tried
// again after a pause, its faces turned into eye bands, and the back
// end's detector asked whenever the page found nothing.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  EYEBROWS,
  EYE_CONTOUR_A,
  EYE_CONTOUR_B,
  LANDMARKER_RETRY_MS,
  defaultLandmarkerFactory,
  detectBands,
  detectionAvailability,
  setLandmarkerFactory,
  type FaceLandmarker,
  type Landmark,
} from '../../src/export/eyeDetection';
import { installFakeBridge, removeFakeBridge, type FakeBridge } from '../fakeBridge';

let fake: FakeBridge;
const img = async () => ({}) as HTMLImageElement;
const logs = () => fake.calls.filter((c) => c.cmd === 'log_from_frontend').map((c) => String(c.args.message));
const backendCalls = () => fake.calls.filter((c) => c.cmd === 'anonymize_detect_eyes');

/** A 478-point face: a box from (x0, y0) of size s, brows at 35 %, eyes at 45 % of its height. */
function face(x0: number, y0: number, s: number): Landmark[] {
  const pts: Landmark[] = Array.from({ length: 478 }, (_, i) => ({ x: x0 + (i % 2) * s, y: y0 + (i % 3 === 0 ? 0 : s) }));
  for (const i of EYEBROWS) pts[i] = { x: x0 + s / 2, y: y0 + 0.35 * s };
  for (const i of [...EYE_CONTOUR_A, ...EYE_CONTOUR_B]) pts[i] = { x: x0 + s / 2, y: y0 + 0.45 * s };
  return pts;
}

const landmarkerOf = (faces: Landmark[][]): FaceLandmarker => ({ detect: () => ({ faceLandmarks: faces }) });

beforeEach(() => {
  fake = installFakeBridge({ anonymize_detect_eyes: () => ({ imageWidth: 100, imageHeight: 100, regions: [{ x: 10, y: 20, w: 30, h: 10 }] }) });
});

afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
  setLandmarkerFactory(defaultLandmarkerFactory);
});

describe('face landmarker of the page', () => {
  it('a failed creation is logged, detection goes to the back end, and a detection after the retry pause creates it again', async () => {
    let made = 0;
    setLandmarkerFactory(async () => {
      made += 1;
      if (made === 1) throw new Error('modèle absent');
      return landmarkerOf([face(0.2, 0.1, 0.5)]);
    });

    expect(await detectBands('/a.jpg', img)).toEqual([{ x: 0.1, y: 0.2, w: 0.3, h: 0.1 }]);
    expect(backendCalls().map((c) => c.args)).toEqual([{ imagePath: '/a.jpg' }]);
    expect(logs().some((m) => m.startsWith('[faceLandmarker] détection échouée:') && m.includes('modèle absent'))).toBe(true);

    // Within the retry pause the next photos go to the back end without a new try.
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.now() + LANDMARKER_RETRY_MS - 1000);
    expect(await detectBands('/a2.jpg', img)).toHaveLength(1);
    expect(made).toBe(1);
    expect(backendCalls()).toHaveLength(2);

    // Tried again after it: this time it is made, used, and kept for every later image.
    vi.setSystemTime(Date.now() + 2000);
    const bands = await detectBands('/b.jpg', img);
    expect(bands).toHaveLength(1);
    expect(await detectBands('/c.jpg', img)).toHaveLength(1);
    expect(made).toBe(2);
    expect(backendCalls()).toHaveLength(2);
  });

  it('detections waiting for the creation share one landmarker', async () => {
    let made = 0;
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    setLandmarkerFactory(async () => {
      made += 1;
      await gate;
      return landmarkerOf([face(0.2, 0.1, 0.5)]);
    });
    const pending = Promise.all(['/a.jpg', '/b.jpg', '/c.jpg'].map((p) => detectBands(p, img)));
    release();
    expect((await pending).map((b) => b?.length)).toEqual([1, 1, 1]);
    expect(made).toBe(1);
  });

  it('each face gives one band from its eyebrows to under its eyes; a face without eyebrow points gives none', async () => {
    const partial = face(0.6, 0.6, 0.2).slice(0, 40);
    setLandmarkerFactory(async () => landmarkerOf([face(0.1, 0.1, 0.4), face(0.5, 0.2, 0.3), partial]));
    const bands = (await detectBands('/group.jpg', img))!;
    expect(bands).toHaveLength(2);
    const want = [
      { x: 0.1, y: 0.1 + 0.35 * 0.4 - 0.02 * 0.4, w: 0.4, bottom: 0.1 + 0.45 * 0.4 + 0.03 * 0.4 },
      { x: 0.5, y: 0.2 + 0.35 * 0.3 - 0.02 * 0.3, w: 0.3, bottom: 0.2 + 0.45 * 0.3 + 0.03 * 0.3 },
    ];
    bands.forEach((b, i) => {
      expect(b.x).toBeCloseTo(want[i].x);
      expect(b.y).toBeCloseTo(want[i].y);
      expect(b.w).toBeCloseTo(want[i].w);
      expect(b.y + b.h).toBeCloseTo(want[i].bottom);
    });
    expect(logs()).toContain('[faceLandmarker] 3 visage(s), 2 bande(s)');
    expect(backendCalls()).toHaveLength(0);
  });

  it('a landmarker that throws on an image gives way to the back end for that image only', async () => {
    let n = 0;
    setLandmarkerFactory(async () => ({
      detect: () => {
        n += 1;
        if (n === 1) throw new Error('image trop grande');
        return { faceLandmarks: [face(0.2, 0.1, 0.5)] };
      },
    }));
    expect(await detectBands('/a.jpg', img)).toEqual([{ x: 0.1, y: 0.2, w: 0.3, h: 0.1 }]);
    expect(logs()).toContain('[faceLandmarker] détection échouée: image trop grande');
    expect(await detectBands('/b.jpg', img)).toHaveLength(1);
    expect(backendCalls()).toHaveLength(1);
  });
});

describe('a workstation without a face model', () => {
  it('is known as such once the page cannot make a landmarker and the back end has no model: no result, no band', async () => {
    fake.handlers.anonymize_detect_eyes = () => ({ aiAvailable: false, imageWidth: 100, imageHeight: 100, regions: [] });
    setLandmarkerFactory(async () => {
      throw new Error('modèle introuvable');
    });
    expect(detectionAvailability()).toBe('unknown');
    expect(await detectBands('/cache/a.jpg', img)).toBeNull();
    expect(detectionAvailability()).toBe('unavailable');
    expect(logs().some((m) => m.includes('aucun modèle de visage sur ce poste'))).toBe(true);
  });

  it('a back end with its model makes detection available even without the page landmarker', async () => {
    fake.handlers.anonymize_detect_eyes = () => ({ aiAvailable: true, imageWidth: 100, imageHeight: 100, regions: [] });
    setLandmarkerFactory(async () => null);
    expect(await detectBands('/cache/a.jpg', img)).toEqual([]);
    expect(detectionAvailability()).toBe('available');
  });
});
