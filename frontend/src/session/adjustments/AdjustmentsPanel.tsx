// The edition tab's develop controls ("Ajustements"): histogram and EXIF on
// top, then collapsible sections whose every change goes through the photo's
// editing handle, so that it becomes part of the photo's history. While a
// zone (local mask) is selected, the sections edit that zone's adjustments.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { ChevronRight, Eye, EyeOff, Pipette, RotateCcw } from 'lucide-react';
import { errorText, invoke } from '../../foundation/bridge';
import { logger } from '../../foundation/logger';
import { HSL_BANDS, type DevelopRecord, type HslBand, type HslBandName, type LevelsChannel, type SectionVisibility } from '../develop';
import type { PhotoHistoryHandle } from '../history/handle';
import {
  maskAdjustments,
  maskGeometryKey,
  shownZoneAdjustments,
  storedMask,
  storedZoneCurves,
  ZONE_CURVE_CHANNELS,
  zoneSectionChanged,
  type LocalAdjustments,
  type ZoneSection,
} from '../masks/maskRules';
import { useEditPreview, type EditPreviewProps } from '../masks/useEditPreview';
import type { ZoneEditing } from '../masks/useMaskTool';
import { parseExif, type Histogram, type PhotoRecord } from '../types';
import { CurveEditor } from './CurveEditor';
import { deriveToneCurves, identityCurve, TONE_CURVE_SLOTS, usesOlderCurves, writeToneCurve } from './curves';
import { HistogramPanel } from './HistogramPanel';
import { LevelsEditor } from './LevelsEditor';
import { applyBlackPick, applyGrayPick, applyWhitePick, levelsOf, pickValue, withLevelsChannel, type LevelsChannelKey } from './levels';
import {
  bandIsSet,
  hasLegacyWb,
  HSL_BAND_INFO,
  hslPresence,
  isOlderToneForm,
  num,
  presenceFractions,
  readoutFrom,
  SECTION_VISIBILITY_KEY,
  sectionHasChanges,
  sectionResetValues,
  shotKelvinOf,
  swatchTitle,
  toneValues,
  wbShown,
  wbValue,
  withToneValue,
  type AdjustmentSection,
  type WbReadout,
} from './rules';
import { Slider, SliderHoldContext } from './Slider';
import './adjustments.css';

export type Picker = 'wb' | 'levelsBlack' | 'levelsGray' | 'levelsWhite' | null;

export interface AdjustmentsPanelProps {
  photo: PhotoRecord | null;
  handle: PhotoHistoryHandle;
  histogram: Histogram | null;
  picker: Picker;
  onPickerChange: (p: Picker) => void;
  lastPick: { r: number; g: number; b: number; seq: number } | null;
  sectionVisibility: SectionVisibility;
  onSectionVisibilityChange: (v: SectionVisibility) => void;
  presetToolbar?: ReactNode;
  /** The "Calques" block (the photo's zones), shown first. */
  layers?: ReactNode;
  /** The selected zone while masking: the sections then edit its adjustments. */
  zone?: ZoneEditing | null;
}

type PanelSection = AdjustmentSection | 'presets';

const SECTIONS: { id: PanelSection; title: string }[] = [
  { id: 'curves', title: 'Courbes' },
  { id: 'levels', title: 'Niveaux' },
  { id: 'basic', title: 'Exposition' },
  { id: 'color', title: 'Balance des blancs' },
  { id: 'mixer', title: 'Couleur' },
  { id: 'details', title: 'Détails' },
  { id: 'presets', title: 'Préréglages' },
];

const PRESENCE_DELAY_MS = 150;

/** The sections a zone has (no levels, no presets). */
const ZONE_PANEL_SECTIONS: ReadonlySet<PanelSection> = new Set<PanelSection>(['curves', 'basic', 'color', 'mixer', 'details']);

type ZoneValues = Record<string, unknown>;
const zoneNum = (values: ZoneValues, key: string) => num(values[key]);

/** A zone's curves as the editor's five slots (rgb unused): empty channels show the identity. */
function zoneCurveSlots(adj: LocalAdjustments) {
  const stored = storedZoneCurves(adj.curves.curves);
  return TONE_CURVE_SLOTS.map((slot) => {
    const pts = slot === 'rgb' || !stored ? [] : stored[slot];
    return pts.length >= 2 ? pts : identityCurve();
  });
}

function bandOrZero(b: Partial<HslBand> | undefined): HslBand {
  return { hue: num(b?.hue), saturation: num(b?.saturation), luminance: num(b?.luminance) };
}

interface SectionProps {
  title: string;
  open: boolean;
  onToggle: () => void;
  visible?: boolean;
  onToggleVisible?: () => void;
  hasChanges?: boolean;
  onReset?: () => void;
  disabled?: boolean;
  /** Handlers of the controls' area (the edit preview of a zone). */
  bodyProps?: EditPreviewProps;
  children: ReactNode;
}

function Section({ title, open, onToggle, visible, onToggleVisible, hasChanges, onReset, disabled, bodyProps, children }: SectionProps) {
  return (
    <section className={`adj-section${open ? ' open' : ''}${visible === false ? ' off' : ''}`} aria-label={title}>
      <div className="adj-section-head">
        <button type="button" className="adj-section-title" aria-expanded={open} onClick={onToggle}>
          <ChevronRight size={14} className="adj-chevron" aria-hidden="true" />
          <span>{title}</span>
        </button>
        {onToggleVisible && (
          <button
            type="button"
            className="adj-icon"
            title={visible === false ? 'Activer la section' : 'Désactiver la section'}
            onClick={onToggleVisible}
          >
            {visible === false ? <EyeOff size={14} /> : <Eye size={14} />}
          </button>
        )}
        {onReset && (
          <button
            type="button"
            className="adj-icon"
            title={hasChanges ? 'Réinitialiser la section' : 'Aucune modification'}
            disabled={disabled || !hasChanges}
            onClick={onReset}
          >
            <RotateCcw size={14} />
          </button>
        )}
      </div>
      {open && (
        <div className="adj-section-body" {...bodyProps}>
          {children}
        </div>
      )}
    </section>
  );
}

export function AdjustmentsPanel({
  photo,
  handle,
  histogram,
  picker,
  onPickerChange,
  lastPick,
  sectionVisibility,
  onSectionVisibilityChange,
  presetToolbar,
  layers,
  zone,
}: AdjustmentsPanelProps) {
  const rec = handle.adjustments;
  const disabled = !photo;
  const [open, setOpen] = useState<Partial<Record<PanelSection, boolean>>>({});
  const [levelsChannel, setLevelsChannel] = useState<LevelsChannelKey>('rgb');
  const [legacy, setLegacy] = useState<{ key: string; readout: WbReadout } | null>(null);
  const [presence, setPresence] = useState<{ key: string; fractions: number[] | null } | null>(null);
  const [userBand, setUserBand] = useState<HslBandName | null>(null);

  const exif = useMemo(() => parseExif(photo), [photo]);
  const shot = useMemo(() => shotKelvinOf(photo), [photo]);
  const edit = (fn: (prev: DevelopRecord) => DevelopRecord) => handle.setAdjustments(fn);

  // Latest values for the asynchronous answers and the pick effect.
  const live = useRef({ handle, rec, shot, levelsChannel, photoId: photo?.id ?? null, onPickerChange });
  live.current = { handle, rec, shot, levelsChannel, photoId: photo?.id ?? null, onPickerChange };

  // --- white balance of older records, shown through the back end's readout
  const legacyKey = `${photo?.id ?? ''}|${num(rec.temperature)}|${num(rec.tint)}|${shot}`;
  const needsLegacy = !!photo && !!open.color && !Array.isArray(rec.wb) && hasLegacyWb(rec);
  useEffect(() => {
    if (!needsLegacy || legacy?.key === legacyKey) return;
    let alive = true;
    invoke<unknown>('wb_from_legacy', { temperature: num(rec.temperature), tint: num(rec.tint), shotKelvin: shot })
      .then((ans) => {
        const r = readoutFrom(ans);
        if (alive && r) setLegacy({ key: legacyKey, readout: r });
      })
      .catch((e) => logger.debug('[Balance des blancs] Conversion des anciens réglages impossible', errorText(e)));
    return () => {
      alive = false;
    };
    // The key carries every input of the conversion.
  }, [needsLegacy, legacyKey]);
  const legacyReadout = legacy?.key === legacyKey ? legacy.readout : null;
  const wbNow = wbShown(rec, shot, legacyReadout);

  // --- colour presence of the photo or the zone, 150 ms after its geometry changes
  const proxyPath = photo?.proxyPath ?? null;
  const zoneMask = zone?.mask ?? null;
  const presenceKey = proxyPath ? maskGeometryKey(proxyPath, zoneMask) : null;
  const presenceMask = useRef(zoneMask);
  presenceMask.current = zoneMask;
  useEffect(() => {
    setUserBand(null);
  }, [photo?.id, zoneMask?.id]);
  useEffect(() => {
    if (!presenceKey || !proxyPath) return;
    let alive = true;
    const m = presenceMask.current;
    const mask = m ? storedMask(m) : null;
    const timer = setTimeout(() => {
      invoke<unknown>('local_hsl_presence', { proxyPath, mask })
        .then((v) => {
          if (alive) setPresence({ key: presenceKey, fractions: presenceFractions(v) });
        })
        .catch((e) => {
          if (alive) logger.warn('[Mélangeur] couleurs présentes impossibles', errorText(e));
        });
    }, PRESENCE_DELAY_MS);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
    // The key carries the proxy and the zone's geometry.
  }, [presenceKey]);
  const pres = hslPresence(presence && presence.key === presenceKey ? presence.fractions : null);
  const band: HslBandName = userBand ?? (pres ? HSL_BANDS[pres.mostPresent] : 'reds');

  // --- a pixel picked in the viewer while a picker is armed
  const seenSeq = useRef<number | null>(lastPick?.seq ?? null);
  useEffect(() => {
    if (!lastPick || lastPick.seq === seenSeq.current) return;
    seenSeq.current = lastPick.seq;
    if (!picker) return;
    const { handle: h, rec: current, shot: shotK, levelsChannel: channel, photoId, onPickerChange: disarm } = live.current;
    disarm(null);
    if (!photoId) return;
    const { r, g, b } = lastPick;
    if (picker === 'wb') {
      invoke<unknown>('wb_pick_neutral', {
        r,
        g,
        b,
        wb: Array.isArray(current.wb) ? current.wb : null,
        temperature: num(current.temperature),
        tint: num(current.tint),
        shotKelvin: shotK,
      })
        .then((ans) => {
          const readout = readoutFrom(ans);
          if (!readout) throw new Error('réponse inattendue');
          if (live.current.photoId !== photoId) return;
          live.current.handle.setAdjustments((prev) => ({ ...prev, wb: [readout.kelvin, readout.tint, readout.shotKelvin] }));
        })
        .catch((e) => logger.warn('[Balance des blancs] Pipette sans effet', errorText(e)));
      return;
    }
    const v = pickValue({ r, g, b }, channel);
    h.setAdjustments((prev) => {
      const ch = levelsOf(prev.levels)[channel];
      const next =
        picker === 'levelsBlack' ? applyBlackPick(ch, v) : picker === 'levelsWhite' ? applyWhitePick(ch, v) : applyGrayPick(ch, v);
      return { ...prev, levels: withLevelsChannel(prev.levels, channel, next) };
    });
  }, [lastPick, picker]);

  // --- sections
  const toggle = (id: PanelSection) => setOpen((o) => ({ ...o, [id]: !o[id] }));
  const visibilityOf = (id: AdjustmentSection) => sectionVisibility?.[SECTION_VISIBILITY_KEY[id]] !== false;
  const toggleVisible = (id: AdjustmentSection) => {
    const key = SECTION_VISIBILITY_KEY[id];
    onSectionVisibilityChange({ ...sectionVisibility, [key]: !visibilityOf(id) });
  };
  const resetSection = (id: AdjustmentSection) => {
    void handle.applyPresetBatch(sectionResetValues(id));
  };

  const toneCurves = useMemo(() => deriveToneCurves({ toneCurves: rec.toneCurves, curves: rec.curves }), [rec.toneCurves, rec.curves]);
  const olderCurves = usesOlderCurves(rec);
  const levels = levelsOf(rec.levels);

  const setBandValue = (key: HslBandName, field: keyof HslBand, v: number) =>
    edit((prev) => ({
      ...prev,
      hsl: { ...prev.hsl, [key]: { ...bandOrZero(prev.hsl?.[key]), [field]: Math.round(v) } },
    }));

  /** The colour mixer: eight swatches (presence marks when known) and the selected band's sliders. */
  const mixerBody = (
    hsl: Partial<Record<HslBandName, Partial<HslBand>>> | null | undefined,
    where: 'la photo' | 'la zone',
    onBand: (key: HslBandName, field: keyof HslBand, v: number) => void,
  ): ReactNode => {
    const info = HSL_BAND_INFO.find((i) => i.key === band) ?? HSL_BAND_INFO[0];
    const values = hsl?.[band];
    const lower = info.name.toLowerCase();
    return (
      <>
        <div className="adj-swatches">
          {HSL_BAND_INFO.map((i, idx) => {
            const set = bandIsSet({ hsl: (hsl ?? undefined) as DevelopRecord['hsl'] }, i.key);
            const absent = !!pres && !pres.present[idx];
            return (
              <button
                key={i.key}
                type="button"
                className={`adj-swatch${band === i.key ? ' selected' : ''}${set ? ' set' : ''}${pres && !absent ? ' present' : ''}${absent ? ' absent' : ''}`}
                style={{ background: i.color }}
                title={swatchTitle(i.name, set, absent, where)}
                aria-label={i.name}
                aria-pressed={band === i.key}
                disabled={disabled}
                onClick={() => setUserBand(i.key)}
              />
            );
          })}
        </div>
        {pres && <p className="adj-hint">Entourées : les couleurs présentes dans {where}.</p>}
        <Slider label={`Teinte des ${lower}`} value={num(values?.hue)} min={-100} max={100} step={1} defaultValue={0} disabled={disabled} onChange={(v) => onBand(band, 'hue', v)} />
        <Slider label={`Saturation des ${lower}`} value={num(values?.saturation)} min={-100} max={100} step={1} defaultValue={0} disabled={disabled} onChange={(v) => onBand(band, 'saturation', v)} />
        <Slider label={`Luminance des ${lower}`} value={num(values?.luminance)} min={-100} max={100} step={1} defaultValue={0} disabled={disabled} onChange={(v) => onBand(band, 'luminance', v)} />
      </>
    );
  };

  // --- the selected zone's sections
  const zoneStored = zone ? maskAdjustments(zone.mask) : null;
  const zoneShown = zone && zoneStored ? shownZoneAdjustments(zoneStored, zone.switches) : null;
  const zonePreview = useEditPreview('sections', zone?.onEditPreview);

  const renderZoneBody = (id: ZoneSection, z: ZoneEditing, shown: LocalAdjustments, stored: LocalAdjustments): ReactNode => {
    const slider = (section: ZoneSection, label: string, key: string, min: number, max: number, step = 1, round = false) => (
      <Slider
        key={key}
        label={label}
        value={zoneNum(shown[section] as ZoneValues, key)}
        min={min}
        max={max}
        step={step}
        defaultValue={0}
        disabled={disabled}
        onChange={(v) => z.change(section, { [key]: round ? Math.round(v) : v })}
      />
    );
    switch (id) {
      case 'basic':
        return (
          <>
            {slider('basic', 'Luminosité', 'brightness', -5, 5, 0.01)}
            {slider('basic', 'Contraste', 'contrast', -100, 100)}
            {slider('basic', 'Hautes lumières', 'highlights', -100, 100)}
            {slider('basic', 'Ombres', 'shadows', -100, 100)}
            {slider('basic', 'Noirs', 'blacks', -100, 100)}
          </>
        );
      case 'color':
        return (
          <>
            {slider('color', 'Température', 'temperature', -100, 100)}
            {slider('color', 'Teinte', 'tint', -100, 100)}
          </>
        );
      case 'mixer': {
        const hsl = shown.mixer.hsl as Partial<Record<HslBandName, Partial<HslBand>>> | null;
        return mixerBody(hsl, 'la zone', (key, field, v) => {
          const base = (stored.mixer.hsl ?? {}) as Partial<Record<HslBandName, Partial<HslBand>>>;
          z.change('mixer', { hsl: { ...base, [key]: { ...bandOrZero(base[key]), [field]: Math.round(v) } } });
        });
      }
      case 'details':
        return (
          <>
            <h4 className="adj-group">Netteté</h4>
            {slider('details', 'Accentuation', 'sharpness', -100, 100, 1, true)}
            <h4 className="adj-group">Présence</h4>
            {slider('details', 'Clarté', 'clarity', -100, 100, 1, true)}
            {slider('details', 'Correction voile', 'dehaze', -100, 100, 1, true)}
            {slider('details', 'Structure', 'structure', -100, 100, 1, true)}
            <h4 className="adj-group">Réduction du bruit</h4>
            {slider('details', 'Luminance', 'lumaNoiseReduction', 0, 100, 1, true)}
            {slider('details', 'Couleur', 'colorNoiseReduction', 0, 100, 1, true)}
          </>
        );
      case 'curves':
        return (
          <CurveEditor
            curves={zoneCurveSlots(shown)}
            olderForm={false}
            withoutRgb
            histogram={histogram}
            showClipping={!!rec.showClipping}
            disabled={disabled}
            onChange={(slot, points) => {
              const channel = TONE_CURVE_SLOTS[slot];
              if (!(ZONE_CURVE_CHANNELS as readonly string[]).includes(channel)) return;
              const base = storedZoneCurves(stored.curves.curves) ?? { luma: [], red: [], green: [], blue: [] };
              z.change('curves', { curves: { ...base, [channel]: points } });
            }}
            onToggleClipping={() => edit((p) => ({ ...p, showClipping: !p.showClipping }))}
          />
        );
    }
  };

  const renderBody = (id: PanelSection): ReactNode => {
    switch (id) {
      case 'basic': {
        const older = isOlderToneForm(rec);
        const [e, c, b, s] = toneValues(rec);
        return (
          <>
            {older ? (
              <>
                <Slider label="Luminosité" value={num(rec.brightness)} min={-5} max={5} step={0.01} defaultValue={0} disabled={disabled} onChange={(v) => edit((p) => ({ ...p, brightness: v }))} />
                <Slider label="Contraste" value={num(rec.contrast)} min={-100} max={100} step={1} defaultValue={0} disabled={disabled} onChange={(v) => edit((p) => ({ ...p, contrast: v }))} />
                <Slider label="Saturation" value={num(rec.saturation)} min={-100} max={100} step={1} defaultValue={0} disabled={disabled} onChange={(v) => edit((p) => ({ ...p, saturation: v }))} />
              </>
            ) : (
              <>
                <Slider label="Exposition" value={e} min={-4} max={4} step={0.05} defaultValue={0} disabled={disabled} onChange={(v) => edit((p) => withToneValue(p, 'exposure', v))} />
                <Slider label="Contraste" value={c} min={-50} max={50} step={1} defaultValue={0} disabled={disabled} onChange={(v) => edit((p) => withToneValue(p, 'contrast', v))} />
                <Slider label="Luminosité" value={b} min={-50} max={50} step={1} defaultValue={0} disabled={disabled} onChange={(v) => edit((p) => withToneValue(p, 'brightness', v))} />
                <Slider label="Saturation" value={s} min={-100} max={100} step={1} defaultValue={0} disabled={disabled} onChange={(v) => edit((p) => withToneValue(p, 'saturation', v))} />
              </>
            )}
            <Slider label="Hautes lumières" value={num(rec.highlights)} min={-100} max={100} step={1} defaultValue={0} disabled={disabled} onChange={(v) => edit((p) => ({ ...p, highlights: v }))} />
            <Slider label="Ombres" value={num(rec.shadows)} min={-100} max={100} step={1} defaultValue={0} disabled={disabled} onChange={(v) => edit((p) => ({ ...p, shadows: v }))} />
            <Slider label="Noirs" value={num(rec.blacks)} min={-100} max={100} step={1} defaultValue={0} disabled={disabled} onChange={(v) => edit((p) => ({ ...p, blacks: v }))} />
          </>
        );
      }
      case 'color': {
        const armed = picker === 'wb';
        const tintOf = (p: DevelopRecord) => wbShown(p, shot, legacyReadout).tint;
        const kelvinOf = (p: DevelopRecord) => wbShown(p, shot, legacyReadout).kelvin;
        return (
          <>
            <button
              type="button"
              className={`adj-small adj-wb-picker${armed ? ' selected' : ''}`}
              aria-pressed={armed}
              disabled={disabled}
              onClick={() => onPickerChange(armed ? null : 'wb')}
            >
              <Pipette size={14} aria-hidden="true" />
              <span>{armed ? 'Cliquez sur un gris neutre…' : 'Pipette balance des blancs'}</span>
            </button>
            <Slider
              label="Température"
              value={wbNow.kelvin}
              min={800}
              max={14000}
              step={50}
              unit="K"
              defaultValue={shot}
              disabled={disabled}
              onChange={(k) => edit((p) => ({ ...p, wb: wbValue(k, tintOf(p), shot, p) }))}
            />
            <Slider
              label="Teinte"
              value={wbNow.tint}
              min={-50}
              max={50}
              step={1}
              defaultValue={0}
              disabled={disabled}
              onChange={(t) => edit((p) => ({ ...p, wb: wbValue(kelvinOf(p), t, shot, p) }))}
            />
          </>
        );
      }
      case 'mixer':
        return mixerBody(rec.hsl, 'la photo', setBandValue);
      case 'details': {
        const slider = (label: string, key: 'sharpness' | 'clarity' | 'dehaze' | 'structure' | 'lumaNoiseReduction' | 'colorNoiseReduction', min: number) => (
          <Slider label={label} value={num(rec[key])} min={min} max={100} step={1} defaultValue={0} disabled={disabled} onChange={(v) => edit((p) => ({ ...p, [key]: Math.round(v) }))} />
        );
        return (
          <>
            <h4 className="adj-group">Netteté</h4>
            {slider('Accentuation', 'sharpness', -100)}
            <h4 className="adj-group">Présence</h4>
            {slider('Clarté', 'clarity', -100)}
            {slider('Correction voile', 'dehaze', -100)}
            {slider('Structure', 'structure', -100)}
            <h4 className="adj-group">Réduction du bruit</h4>
            {slider('Luminance', 'lumaNoiseReduction', 0)}
            {slider('Couleur', 'colorNoiseReduction', 0)}
          </>
        );
      }
      case 'curves':
        return (
          <CurveEditor
            curves={toneCurves}
            olderForm={olderCurves}
            histogram={histogram}
            showClipping={!!rec.showClipping}
            disabled={disabled}
            onChange={(slot, points) => edit((p) => ({ ...p, toneCurves: writeToneCurve(p, slot, points) }))}
            onToggleClipping={() => edit((p) => ({ ...p, showClipping: !p.showClipping }))}
          />
        );
      case 'levels':
        return (
          <LevelsEditor
            channel={levelsChannel}
            onChannelChange={setLevelsChannel}
            value={levels[levelsChannel]}
            onChange={(ch: LevelsChannel) => edit((p) => ({ ...p, levels: withLevelsChannel(p.levels, levelsChannel, ch) }))}
            histogram={histogram}
            picker={picker}
            onPickerChange={onPickerChange}
            disabled={disabled}
          />
        );
      case 'presets':
        return presetToolbar ?? null;
    }
  };

  return (
    <SliderHoldContext.Provider value={handle.holdAdjustments}>
      <div className="adj-panel">
        <h2 className="adj-title">
          Ajustements
          {zone && <span className="adj-title-zone"> · {zone.mask.name}</span>}
        </h2>
        {layers}
        <HistogramPanel histogram={histogram} exif={exif} />
        {zone && zoneShown && zoneStored
          ? SECTIONS.filter(({ id }) => ZONE_PANEL_SECTIONS.has(id)).map(({ id, title }) => {
              const section = id as ZoneSection;
              return (
                <Section
                  key={id}
                  title={title}
                  open={!!open[id]}
                  onToggle={() => toggle(id)}
                  visible={zone.switches[section] !== false}
                  onToggleVisible={() => zone.setSwitch(section, zone.switches[section] === false)}
                  hasChanges={zoneSectionChanged(zoneStored, section)}
                  onReset={() => zone.resetSection(section)}
                  disabled={disabled}
                  bodyProps={zonePreview}
                >
                  {renderZoneBody(section, zone, zoneShown, zoneStored)}
                </Section>
              );
            })
          : SECTIONS.map(({ id, title }) =>
          id === 'presets' ? (
            <Section key={id} title={title} open={!!open[id]} onToggle={() => toggle(id)}>
              {renderBody(id)}
            </Section>
          ) : (
            <Section
              key={id}
              title={title}
              open={!!open[id]}
              onToggle={() => toggle(id)}
              visible={visibilityOf(id)}
              onToggleVisible={() => toggleVisible(id)}
              hasChanges={sectionHasChanges(rec, id)}
              onReset={() => resetSection(id)}
              disabled={disabled}
            >
              {renderBody(id)}
            </Section>
          ),
        )}
      </div>
    </SliderHoldContext.Provider>
  );
}
