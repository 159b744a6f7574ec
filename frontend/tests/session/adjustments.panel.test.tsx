import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { AdjustmentsPanel, type Picker } from '../../src/session/adjustments/AdjustmentsPanel';
import { HistogramPanel } from '../../src/session/adjustments/HistogramPanel';
import { Slider, SliderHoldContext } from '../../src/session/adjustments/Slider';
import { sectionResetValues } from '../../src/session/adjustments/rules';
import { defaultDevelop, defaultSectionVisibility, type DevelopRecord, type SectionVisibility } from '../../src/session/develop';
import type { Histogram, PhotoRecord } from '../../src/session/types';
import { flush, installFakeBridge, type FakeBridge } from '../fakeBridge';
import { makeHandle } from './fakeHandle';

const zeros = () => new Array<number>(256).fill(0);
const wait = (ms: number) => act(() => new Promise<void>((r) => setTimeout(r, ms)));

afterEach(() => localStorage.clear());

describe('HistogramPanel', () => {
  const mid = () => {
    const c = zeros();
    c[100] = 50;
    c[150] = 30;
    return c;
  };

  test('a histogram without luma draws nothing on "L" but the three colours on "RVB"', () => {
    const { container } = render(<HistogramPanel histogram={{ red: mid(), green: mid(), blue: mid() }} exif={null} />);
    const curves = () => Array.from(container.querySelectorAll('path[data-channel]')).map((p) => p.getAttribute('data-channel'));
    expect(curves()).toEqual(['red', 'green', 'blue']);
    fireEvent.click(screen.getByTitle('Luma'));
    expect(curves()).toEqual([]);
    fireEvent.click(screen.getByRole('tab', { name: 'V' }));
    expect(curves()).toEqual(['green']);
    expect(container.querySelector('path[data-channel]')!.getAttribute('stroke')).toBe('#22c55e');
  });

  test('clipping marks appear only when the ends hold more than 0.3 % of the pixels', () => {
    const ends = zeros();
    ends[0] = 500;
    ends[255] = 500;
    const { rerender } = render(<HistogramPanel histogram={{ luma: ends, red: ends, green: ends, blue: ends }} exif={null} />);
    expect(screen.getByTitle('Clipping ombres')).toBeTruthy();
    expect(screen.getByTitle('Clipping hautes lumières')).toBeTruthy();
    rerender(<HistogramPanel histogram={{ luma: mid(), red: mid(), green: mid(), blue: mid() }} exif={null} />);
    expect(screen.queryByTitle('Clipping ombres')).toBeNull();
    expect(screen.queryByTitle('Clipping hautes lumières')).toBeNull();
  });

  test('EXIF row: known facts, "—" for unknown ones, an accessible label when there is none', () => {
    const { rerender } = render(<HistogramPanel histogram={null} exif={{ iso: 100, exposureTime: 1 / 250 }} />);
    const row = screen.getByRole('group', { name: 'EXIF' });
    expect(Array.from(row.children).map((c) => c.textContent)).toEqual(['ISO 100', '1/250 s', '—']);
    rerender(<HistogramPanel histogram={null} exif={null} />);
    const none = screen.getByRole('group', { name: 'Aucune métadonnée EXIF' });
    expect(Array.from(none.children).map((c) => c.textContent)).toEqual(['—', '—', '—']);
  });

  test('the height comes from storage clamped, and dragging the handle changes and stores it', () => {
    localStorage.setItem('ostrel.histogramHeight', '1000');
    const { unmount } = render(<HistogramPanel histogram={null} exif={null} />);
    expect(screen.getByTestId('histogram-graph').style.height).toBe('360px');
    unmount();
    localStorage.removeItem('ostrel.histogramHeight');
    render(<HistogramPanel histogram={null} exif={null} />);
    const graph = screen.getByTestId('histogram-graph');
    expect(graph.style.height).toBe('180px');
    fireEvent.mouseDown(screen.getByTitle('Redimensionner'), { clientY: 400 });
    fireEvent.mouseMove(window, { clientY: 450 });
    expect(graph.style.height).toBe('230px');
    expect(localStorage.getItem('ostrel.histogramHeight')).toBeNull();
    fireEvent.mouseMove(window, { clientY: 100 });
    expect(graph.style.height).toBe('120px');
    fireEvent.mouseUp(window);
    expect(localStorage.getItem('ostrel.histogramHeight')).toBe('120');
  });
});

describe('Slider', () => {
  function setup(value = 7) {
    const onChange = vi.fn();
    const r = render(<Slider label="Ombres" value={value} min={-100} max={100} step={1} defaultValue={0} onChange={onChange} />);
    return { onChange, ...r };
  }
  const typeValue = (text: string, finish: 'Enter' | 'blur' | 'Escape' = 'Enter') => {
    fireEvent.click(screen.getByTitle('Clic pour éditer, double-clic pour réinitialiser'));
    const field = screen.getByRole('textbox');
    fireEvent.change(field, { target: { value: text } });
    if (finish === 'blur') fireEvent.blur(field);
    else fireEvent.keyDown(field, { key: finish });
  };

  test.each([
    ['abc', 'Enter', null],
    ['', 'Enter', null],
    ['12,5', 'Enter', 12.5],
    ['1e9', 'blur', 100],
    ['-250', 'Enter', -100],
    ['40', 'Escape', null],
  ] as const)('typed %j then %s', (text, finish, expected) => {
    const { onChange } = setup();
    typeValue(text, finish);
    if (expected === null) expect(onChange).not.toHaveBeenCalled();
    else expect(onChange).toHaveBeenCalledWith(expected);
    expect(screen.queryByRole('textbox')).toBeNull();
  });

  test('resets from the label, the value and the track; the label reads "Réinit." on hover', () => {
    const { onChange } = setup();
    const label = screen.getByText('Ombres');
    expect(label.getAttribute('title')).toBe('Double-clic pour réinitialiser à 0');
    fireEvent.mouseEnter(label);
    expect(label.textContent).toBe('Réinit.');
    fireEvent.click(label);
    fireEvent.doubleClick(screen.getByTitle('Clic pour éditer, double-clic pour réinitialiser'));
    fireEvent.doubleClick(screen.getByRole('slider', { name: 'Ombres' }));
    expect(onChange.mock.calls).toEqual([[0], [0], [0]]);
  });

  test('a drag holds the saving from its first move to its release: change event, pointer up, or focus gone', () => {
    const release = vi.fn();
    const hold = vi.fn(() => release);
    const onChange = vi.fn();
    const { unmount } = render(
      <SliderHoldContext.Provider value={hold}>
        <Slider label="Ombres" value={0} min={-100} max={100} step={1} defaultValue={0} onChange={onChange} />
      </SliderHoldContext.Provider>,
    );
    const range = screen.getByRole('slider', { name: 'Ombres' });
    // Moves without the pointer seen (a drag typed by a script): the first move holds.
    fireEvent.input(range, { target: { value: '10' } });
    fireEvent.input(range, { target: { value: '20' } });
    expect(onChange.mock.calls).toEqual([[10], [20]]);
    expect(hold).toHaveBeenCalledTimes(1);
    expect(release).not.toHaveBeenCalled();
    fireEvent.change(range);
    expect(release).toHaveBeenCalledTimes(1);
    // A drag back to its starting value has no change event: the pointer up ends it.
    fireEvent.pointerDown(range);
    fireEvent.input(range, { target: { value: '30' } });
    fireEvent.input(range, { target: { value: '20' } });
    expect(hold).toHaveBeenCalledTimes(2);
    fireEvent.pointerUp(window);
    expect(release).toHaveBeenCalledTimes(2);
    fireEvent.change(range);
    expect(release).toHaveBeenCalledTimes(2);
    fireEvent.input(range, { target: { value: '40' } });
    fireEvent.blur(range);
    expect(release).toHaveBeenCalledTimes(3);
    // A slider gone mid-drag lets go of its hold.
    fireEvent.pointerDown(range);
    unmount();
    expect(hold).toHaveBeenCalledTimes(4);
    expect(release).toHaveBeenCalledTimes(4);
  });

  test('Shift + wheel moves two steps; a plain wheel does nothing', () => {
    const { onChange, container } = setup(99);
    const root = container.firstElementChild!;
    fireEvent.wheel(root, { deltaY: 40 });
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.wheel(root, { deltaY: 40, shiftKey: true });
    expect(onChange).toHaveBeenLastCalledWith(97);
    fireEvent.wheel(root, { deltaY: -40, shiftKey: true });
    expect(onChange).toHaveBeenLastCalledWith(100);
  });
});

interface Probe {
  rec: DevelopRecord;
  picker: Picker;
  setCalls: number;
  batches: Record<string, unknown>[];
  visibility: SectionVisibility[];
}

const PHOTO: PhotoRecord = {
  id: 'ph1',
  proxyPath: '/cat/proxy/ph1.jpg',
  rawPath: '/cat/raw/IMG_0001.CR3',
  exifJson: JSON.stringify({ iso: 200, exposureTime: 0.01, fNumber: 8, colorTemperatureKelvin: 5600 }),
};

interface HarnessProps {
  probe: Probe;
  initial?: Partial<DevelopRecord>;
  photo?: PhotoRecord | null;
  picker?: Picker;
  lastPick?: { r: number; g: number; b: number; seq: number } | null;
  histogram?: Histogram | null;
}

function Harness({ probe, initial, photo = PHOTO, picker: startPicker = null, lastPick = null, histogram = null }: HarnessProps) {
  const [rec, setRec] = useState<DevelopRecord>(() => ({ ...defaultDevelop(), ...initial }));
  const [picker, setPicker] = useState<Picker>(startPicker);
  probe.rec = rec;
  probe.picker = picker;
  const handle = makeHandle({
    adjustments: rec,
    setAdjustments: (next) => {
      probe.setCalls++;
      setRec((prev) => (typeof next === 'function' ? next(prev) : next));
    },
    applyPresetBatch: async (values) => {
      probe.batches.push(values);
      return 12;
    },
  });
  return (
    <AdjustmentsPanel
      photo={photo}
      handle={handle}
      histogram={histogram}
      picker={picker}
      onPickerChange={setPicker}
      lastPick={lastPick}
      sectionVisibility={defaultSectionVisibility()}
      onSectionVisibilityChange={(v) => probe.visibility.push(v)}
      presetToolbar={<div>Barre des préréglages</div>}
    />
  );
}

const newProbe = (): Probe => ({ rec: defaultDevelop(), picker: null, setCalls: 0, batches: [], visibility: [] });
const openSection = (title: string) => {
  const region = screen.getByRole('region', { name: title });
  fireEvent.click(within(region).getByRole('button', { name: title }));
  return region;
};
const logged = (fake: FakeBridge, message: string) =>
  fake.calls.some((c) => c.cmd === 'log_from_frontend' && c.args.message === message);

describe('AdjustmentsPanel', () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = installFakeBridge({
      local_hsl_presence: () => [0.01, 0.2, 0.05, 0, 0.04, 0.6, 0.02, 0.08],
      wb_pick_neutral: () => ({ kelvin: 6100, tint: 3, shotKelvin: 5600 }),
      wb_from_legacy: () => ({ kelvin: 6500, tint: -4, shotKelvin: 5000 }),
    });
  });

  test('title, histogram with the photo EXIF, every section closed; the preset toolbar in "Préréglages"', () => {
    render(<Harness probe={newProbe()} />);
    expect(screen.getByRole('heading', { name: 'Ajustements' })).toBeTruthy();
    expect(screen.getByText('ISO 200')).toBeTruthy();
    const titles = ['Courbes', 'Niveaux', 'Exposition', 'Balance des blancs', 'Couleur', 'Détails', 'Préréglages'];
    for (const t of titles) expect(within(screen.getByRole('region', { name: t })).getByRole('button', { name: t }).getAttribute('aria-expanded')).toBe('false');
    expect(screen.queryAllByRole('slider')).toHaveLength(0);
    expect(screen.queryByText('Barre des préréglages')).toBeNull();
    openSection('Préréglages');
    expect(screen.getByText('Barre des préréglages')).toBeTruthy();
  });

  test('moving "Exposition" writes tone; all four back to 0 stores null; typed "abc" changes nothing', () => {
    const probe = newProbe();
    render(<Harness probe={probe} />);
    openSection('Exposition');
    fireEvent.change(screen.getByRole('slider', { name: 'Exposition' }), { target: { value: '0.5' } });
    expect(probe.rec.tone).toEqual([0.5, 0, 0, 0]);
    fireEvent.change(screen.getByRole('slider', { name: 'Contraste' }), { target: { value: '12' } });
    expect(probe.rec.tone).toEqual([0.5, 12, 0, 0]);
    const calls = probe.setCalls;
    const region = screen.getByRole('region', { name: 'Exposition' });
    fireEvent.click(within(region).getAllByTitle('Clic pour éditer, double-clic pour réinitialiser')[0]);
    const field = screen.getByRole('textbox');
    fireEvent.change(field, { target: { value: 'abc' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(probe.setCalls).toBe(calls);
    expect(probe.rec.tone).toEqual([0.5, 12, 0, 0]);
    fireEvent.change(screen.getByRole('slider', { name: 'Exposition' }), { target: { value: '0' } });
    fireEvent.doubleClick(screen.getByRole('slider', { name: 'Contraste' }));
    expect(probe.rec.tone).toBeNull();
  });

  test('an older record edits brightness, contrast and saturation directly', () => {
    const probe = newProbe();
    render(<Harness probe={probe} initial={{ brightness: 1.5 }} />);
    openSection('Exposition');
    expect(screen.queryByRole('slider', { name: 'Exposition' })).toBeNull();
    fireEvent.change(screen.getByRole('slider', { name: 'Luminosité' }), { target: { value: '-2.25' } });
    expect(probe.rec.brightness).toBe(-2.25);
    expect(probe.rec.tone).toBeNull();
  });

  test('a section reset is one preset batch; a section without changes cannot be reset', () => {
    const probe = newProbe();
    render(<Harness probe={probe} initial={{ tone: [0.5, 0, 0, 0], shadows: 20 }} />);
    const basic = screen.getByRole('region', { name: 'Exposition' });
    fireEvent.click(within(basic).getByTitle('Réinitialiser la section'));
    expect(probe.batches).toEqual([sectionResetValues('basic')]);
    expect(probe.setCalls).toBe(0);
    const details = screen.getByRole('region', { name: 'Détails' });
    const none = within(details).getByTitle('Aucune modification') as HTMLButtonElement;
    expect(none.disabled).toBe(true);
  });

  test('the eye switches a section off without touching the record', () => {
    const probe = newProbe();
    render(<Harness probe={probe} />);
    fireEvent.click(within(screen.getByRole('region', { name: 'Niveaux' })).getByTitle('Désactiver la section'));
    expect(probe.visibility).toEqual([{ ...defaultSectionVisibility(), levels: false }]);
    expect(probe.setCalls).toBe(0);
    expect(probe.batches).toEqual([]);
  });

  test('the white-balance pick calls wb_pick_neutral, stores wb and disarms; the pick present at mount is ignored', async () => {
    const probe = newProbe();
    const old = { r: 1, g: 2, b: 3, seq: 4 };
    const { rerender } = render(<Harness probe={probe} picker="wb" lastPick={old} />);
    await flush();
    expect(fake.calls.some((c) => c.cmd === 'wb_pick_neutral')).toBe(false);
    expect(probe.picker).toBe('wb');
    rerender(<Harness probe={probe} picker="wb" lastPick={{ r: 120, g: 130, b: 140, seq: 5 }} />);
    expect(probe.picker).toBeNull();
    await act(flush);
    const call = fake.calls.find((c) => c.cmd === 'wb_pick_neutral');
    expect(call?.args).toEqual({ r: 120, g: 130, b: 140, wb: null, temperature: 0, tint: 0, shotKelvin: 5600 });
    expect(probe.rec.wb).toEqual([6100, 3, 5600]);
  });

  test('a failed pick logs and leaves the white balance', async () => {
    fake.handlers.wb_pick_neutral = () => {
      throw 'couleur inutilisable';
    };
    const probe = newProbe();
    const { rerender } = render(<Harness probe={probe} picker="wb" initial={{ wb: [7000, 0, 5600] }} />);
    rerender(<Harness probe={probe} picker="wb" initial={{ wb: [7000, 0, 5600] }} lastPick={{ r: 9, g: 9, b: 9, seq: 1 }} />);
    await act(flush);
    expect(fake.calls.find((c) => c.cmd === 'wb_pick_neutral')?.args.wb).toEqual([7000, 0, 5600]);
    expect(logged(fake, '[Balance des blancs] Pipette sans effet')).toBe(true);
    expect(probe.rec.wb).toEqual([7000, 0, 5600]);
    expect(probe.picker).toBeNull();
  });

  test('temperature and tint: the picker button, wb null back at the shot kelvin, resets keep the other value', () => {
    const probe = newProbe();
    render(<Harness probe={probe} />);
    openSection('Balance des blancs');
    fireEvent.click(screen.getByRole('button', { name: 'Pipette balance des blancs' }));
    expect(probe.picker).toBe('wb');
    expect(screen.getByRole('button', { name: 'Cliquez sur un gris neutre…' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cliquez sur un gris neutre…' }));
    expect(probe.picker).toBeNull();
    const temp = screen.getByRole('slider', { name: 'Température' });
    expect(screen.getByText('5600 K')).toBeTruthy();
    fireEvent.change(temp, { target: { value: '6000' } });
    expect(probe.rec.wb).toEqual([6000, 0, 5600]);
    fireEvent.change(screen.getByRole('slider', { name: 'Teinte' }), { target: { value: '7' } });
    expect(probe.rec.wb).toEqual([6000, 7, 5600]);
    fireEvent.doubleClick(temp);
    expect(probe.rec.wb).toEqual([5600, 7, 5600]);
    fireEvent.doubleClick(screen.getByRole('slider', { name: 'Teinte' }));
    expect(probe.rec.wb).toBeNull();
  });

  test('older temperature/tint values are shown through wb_from_legacy once the section opens', async () => {
    const probe = newProbe();
    render(<Harness probe={probe} photo={{ ...PHOTO, rawPath: '/x/a.jpg' }} initial={{ temperature: 20, tint: -5 }} />);
    await flush();
    expect(fake.calls.some((c) => c.cmd === 'wb_from_legacy')).toBe(false);
    openSection('Balance des blancs');
    await act(flush);
    expect(fake.calls.find((c) => c.cmd === 'wb_from_legacy')?.args).toEqual({ temperature: 20, tint: -5, shotKelvin: 5000 });
    expect(screen.getByText('6500 K')).toBeTruthy();
    expect(screen.getByText('-4')).toBeTruthy();
  });

  test('a levels pipette applies the picked value to the active channel and disarms', () => {
    const probe = newProbe();
    const { rerender } = render(<Harness probe={probe} picker="levelsWhite" />);
    rerender(<Harness probe={probe} picker="levelsWhite" lastPick={{ r: 200, g: 200, b: 200, seq: 1 }} />);
    expect(probe.rec.levels?.rgb.inWhite).toBe(200);
    expect(probe.picker).toBeNull();
  });

  test('colour presence 150 ms after the photo: absent bands, the hint, the most present band selected', async () => {
    const probe = newProbe();
    render(<Harness probe={probe} />);
    await wait(60);
    expect(fake.calls.some((c) => c.cmd === 'local_hsl_presence')).toBe(false);
    await wait(150);
    expect(fake.calls.find((c) => c.cmd === 'local_hsl_presence')?.args).toEqual({ proxyPath: '/cat/proxy/ph1.jpg', mask: null });
    openSection('Couleur');
    expect(screen.getByText('Entourées : les couleurs présentes dans la photo.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Rouges' }).getAttribute('title')).toBe('Rouges : presque absents de la photo');
    expect(screen.getByRole('button', { name: 'Orangés' }).getAttribute('title')).toBe('Orangés');
    expect(screen.getByRole('slider', { name: 'Teinte des bleus' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Verts' }));
    fireEvent.change(screen.getByRole('slider', { name: 'Saturation des verts' }), { target: { value: '-30' } });
    expect(probe.rec.hsl.greens).toEqual({ hue: 0, saturation: -30, luminance: 0 });
    expect(screen.getByRole('button', { name: 'Verts' }).getAttribute('title')).toBe('Verts (réglés) : presque absents de la photo');
  });

  test('curve editor: a click adds a point to the luma curve, a double-click resets to null', () => {
    const probe = newProbe();
    render(<Harness probe={probe} />);
    openSection('Courbes');
    expect(screen.getByText('Clic = ajouter • Clic-droit sur un point = supprimer • Double-clic = réinitialiser')).toBeTruthy();
    const box = screen.getByRole('img', { name: 'Courbe Luma' });
    fireEvent.mouseDown(box, { clientX: 100, clientY: 105 });
    fireEvent.mouseMove(window, { clientX: 110, clientY: 95 });
    fireEvent.mouseUp(window);
    expect(probe.rec.toneCurves?.[1]).toEqual([{ x: 0, y: 0 }, { x: 110, y: 160 }, { x: 255, y: 255 }]);
    expect(screen.getByText('Entrée: 110 Sortie: 160')).toBeTruthy();
    fireEvent.keyDown(screen.getAllByTestId('curve-point')[1], { key: 'ArrowUp', shiftKey: true });
    expect(probe.rec.toneCurves?.[1][1]).toEqual({ x: 110, y: 170 });
    fireEvent.contextMenu(screen.getAllByTestId('curve-point')[0]);
    expect(probe.rec.toneCurves?.[1]).toHaveLength(3);
    fireEvent.doubleClick(box);
    expect(probe.rec.toneCurves).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Afficher les zones brûlées/bouchées' }));
    expect(probe.rec.showClipping).toBe(true);
  });

  test('levels editor: typed values are clamped, bad text is ignored, "Auto" reads the luma histogram', () => {
    const probe = newProbe();
    const luma = zeros();
    luma[30] = 100;
    luma[220] = 100;
    render(<Harness probe={probe} histogram={{ luma }} />);
    openSection('Niveaux');
    const inBlack = screen.getByRole('textbox', { name: 'In Black' });
    fireEvent.change(inBlack, { target: { value: 'abc' } });
    fireEvent.keyDown(inBlack, { key: 'Enter' });
    expect(probe.rec.levels).toBeNull();
    fireEvent.change(inBlack, { target: { value: '300' } });
    fireEvent.keyDown(inBlack, { key: 'Enter' });
    expect(probe.rec.levels?.rgb.inBlack).toBe(254);
    const gamma = screen.getByRole('textbox', { name: 'Gamma' });
    fireEvent.change(gamma, { target: { value: '40' } });
    fireEvent.blur(gamma);
    expect(probe.rec.levels?.rgb.inGamma).toBe(16);
    expect(screen.getByTitle('Gamma: 16.00')).toBeTruthy();
    fireEvent.click(screen.getByTitle("Niveaux automatiques (d'après l'histogramme du canal actif)"));
    expect(probe.rec.levels?.rgb).toEqual({ inBlack: 30, inGamma: 1, inWhite: 220, outBlack: 0, outWhite: 255 });
    fireEvent.click(screen.getByTitle('Réinitialiser ce canal'));
    expect(probe.rec.levels).toBeNull();
    fireEvent.click(screen.getByTitle('Pipette gris : cliquez sur une zone neutre 50%'));
    expect(probe.picker).toBe('levelsGray');
  });
});
